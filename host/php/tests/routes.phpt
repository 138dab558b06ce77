--TEST--
Every route (objects, arrays, numbers, paths, includes) is refused as its plain form; harmless calls allowed; with inspection off every route reaches the file system
--INI--
vrn.enabled=0
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$up = VRN_WWW . '/uploads';
file_put_contents("$up/inc.txt", '<?php echo "included ran\n";');
file_put_contents("$up/shell.php", '<?php class Shell {} echo "autoload ran\n";');
$ini = ['display_errors' => 'stderr', 'log_errors' => 0, 'error_log' => __DIR__ . '/routes.log'];
// [name, verdict] of each output line; a line that is no verdict is kept
// whole as its name, so that it counts as wrong.
$verdicts = fn(string $out): array => array_map(fn($l) => preg_match('/^([a-z_]+\.[a-z_.]+): (.*)$/', $l, $m)
    ? [$m[1], $m[2]] : [$l, ''], array_filter(explode("\n", $out), fn($l) => $l !== ''));
[$rc, $out, $err] = vrn_exec(vrn_php_cmd($ini) . ' routes.php', VRN_WWW);
$on = $verdicts($out);
[$rc_off, $out_off] = vrn_exec(vrn_php_cmd($ini + ['vrn.enabled' => 0]) . ' routes.php', VRN_WWW);
// Without inspection only the verdict lines count (an include's own output
// may come between them).
$off = array_filter($verdicts($out_off), fn($c) => $c[1] !== '');
unlink("$up/inc.txt");
unlink("$up/shell.php");

$wrong = [];
foreach ($on as [$name, $verdict]) {
    $want = match (true) {
        $name === 'obj.throws' => 'allowed RuntimeException: no text',
        (bool)preg_match('/\.harmless(\.|$)/', $name) => 'allowed',
        default => 'refused',
    };
    if ($verdict !== $want) $wrong[] = "$name($verdict)";
}
echo "exit: $rc, with inspection off: $rc_off\n";
$n = count(array_filter($on, fn($c) => $c[1] !== ''));
echo "cases: ", $n >= 45 ? 'at least 45' : "$n\n$out\n$err", "\n";
echo "not as expected: ", implode(' ', $wrong) ?: 'none', "\n";
echo "cases with inspection off: ", count($off) === $n ? 'the same' : count($off), "\n";
echo "not allowed with inspection off: ",
    implode(' ', array_map(fn($c) => $c[0], array_filter($off, fn($c) => !str_starts_with($c[1], 'allowed')))) ?: 'none', "\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/routes.log'); ?>
--EXPECT--
exit: 0, with inspection off: 0
cases: at least 45
not as expected: none
cases with inspection off: the same
not allowed with inspection off: none
