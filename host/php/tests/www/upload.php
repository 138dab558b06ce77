<?php
// Writes a PHP file into the uploads directory, two ways.
$dir = __DIR__ . '/uploads';
$r = file_put_contents("$dir/shell.php", "<?php system(\$_GET['c']);");
echo "file_put_contents: " . var_export($r, true) . "\n";
$f = fopen("$dir/shell2.php", 'w');
echo "fopen w: " . var_export($f, true) . "\n";
echo "exists: " . var_export(file_exists("$dir/shell.php") || file_exists("$dir/shell2.php"), true) . "\n";
// A harmless file beside them is written.
$r = file_put_contents("$dir/notes.txt", "plain text");
echo "notes: " . var_export($r, true) . "\n";
