--TEST--
The debug log holds each verdict, its parameters and the counters
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$log = __DIR__ . '/debuglog.debug';
[$rc, $out] = vrn_php_run(['vrn.debug_log' => $log, 'vrn.counters' => 1, 'display_errors' => 0],
                          VRN_WWW . '/upload.php');
$all = '';
foreach (glob("$log.*") as $f) { $all .= file_get_contents($f); unlink($f); }
foreach (['VERDICT file_put_contents rule 1002 block', 'FUNC PARAMS file_put_contents:', 'COUNTER '] as $want)
    echo $want, ": ", str_contains($all, $want) ? "yes" : "no", "\n";
@unlink(VRN_WWW . '/uploads/notes.txt');
?>
--EXPECT--
VERDICT file_put_contents rule 1002 block: yes
FUNC PARAMS file_put_contents:: yes
COUNTER : yes
