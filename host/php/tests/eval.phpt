--TEST--
eval: code compiled from a string is judged (a planted shell refused with a catchable Error and logged, ordinary code run); without eval in the rules nothing is hooked
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$data = __DIR__ . '/eval.rules';
vrn_compile(__DIR__ . '/eval.yaml', $data);
$dir = vrn_fresh_dir(__DIR__ . '/eval.d');
// The planted file: an image name holding PHP (the marker is put together
// here so that this file's own text does not carry it).
file_put_contents("$dir/i.jpg", '<?php /* VRN-TEST-EVAL-' . 'SHELL-51c9 */ echo "shell ran\n";');
file_put_contents("$dir/run.php", <<<'PHP'
<?php
$planted = __DIR__ . '/i.jpg';
echo "ordinary: ", var_export(eval('return 1+1;'), true), "\n";
function run_it(string $p) { eval('?>' . file_get_contents($p)); return 'ran'; }
try {
    $r = run_it($planted);
    echo "in a function: $r\n";
} catch (Error $e) {
    echo "in a function: ", get_class($e), ": ", $e->getMessage(), "\n";
}
echo "still running\n";
eval(file_get_contents($planted));
echo "not reached\n";
PHP);
$log = "$dir/php.log";
[$rc, $out] = vrn_php_run(['vrn.data_dir' => $data, 'error_log' => $log, 'log_errors' => 1, 'display_errors' => 'stdout'], "$dir/run.php");
echo "exit: $rc\n", preg_replace('/ in \/\S+:\d+\n.*/s', " in run.php\n", $out), "\n";
$lines = array_values(array_filter(file($log, FILE_IGNORE_NEW_LINES), fn($l) => str_contains($l, 'event=verdict')));
foreach ($lines as $l) {
    preg_match('/verdict=(\w+) rule=(\d+).* func=(\w+).* subject="([^"]*)"/', $l, $m);
    echo "log: $m[1] $m[2] $m[3] ", str_replace($dir, 'DIR', $m[4]), "\n";
}
// Rules that do not name eval leave the engine's string compile alone.
[$rc, $out] = vrn_php_run(['vrn.data_dir' => vrn_rules_dir()], "$dir/run.php");
echo "hooked under the test rules: ", in_array('eval', vrn_status()['functions'], true) ? 'yes' : 'no', "\n";
echo "without eval in the rules: ", str_contains($out, 'shell ran') ? 'shell ran' : $out, "\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/eval.rules') . ' ' . escapeshellarg(__DIR__ . '/eval.d')); ?>
--EXPECT--
exit: 255
ordinary: 2
in a function: Error: Code refused by rule 6001 (test shell compiled from a string)
still running

Fatal error: Uncaught Error: Code refused by rule 6001 (test shell compiled from a string) in run.php

log: refused 6001 eval DIR/run.php(4) : eval()'d code
log: refused 6001 eval DIR/run.php(12) : eval()'d code
hooked under the test rules: no
without eval in the rules: shell ran
