<?php
// Normalises a submitted form and sorts a listing: callbacks by name.
/**
 * The `$mode` parameter was deprecated. `$sort` added as a second one.
 */
$mode = $_GET['mode'];
$fields = array_map('trim', $_POST['fields'] ?? []);
$title = call_user_func('strtoupper', $_GET['title'] ?? '');
$rows = [['b', 2], ['a', 1]];
usort($rows, 'strcmp');
$len = Closure::fromCallable('strlen');
$count = strlen(...);
$rf = new ReflectionFunction('array_sum');
$db = new PDO('sqlite::memory:');
$db->exec('CREATE TABLE t (a)');
$body = json_decode(file_get_contents('php://input'), true);
$out = `git -C /var/www/site rev-parse HEAD`;
echo htmlspecialchars($title . $len('x') . $count('y') . $rf->getName() . count($fields));
