--TEST--
The parameter table holds the resolved path in place and the written text after the arguments
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$script = __DIR__ . '/resolved.d.php';
$debug = __DIR__ . '/resolved.debug';
file_put_contents($script, '<?php chdir("uploads"); fopen("./b.php", "w");');
vrn_exec(vrn_php_cmd(['vrn.debug_log' => $debug, 'display_errors' => 0]) . ' ' . escapeshellarg($script), VRN_WWW);
$all = '';
foreach (glob("$debug.*") as $f) { $all .= file_get_contents($f); unlink($f); }
$want = 'FUNC PARAMS fopen:' . VRN_WWW . '/uploads/b.php,w,./b.php,';
echo str_contains($all, $want) ? "resolved, then as written\n" : "not found: $want\n$all";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/resolved.d.php'); ?>
--EXPECT--
resolved, then as written
