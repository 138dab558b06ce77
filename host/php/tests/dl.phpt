--TEST--
dl() is refused while inspection is on and works when it is off
--SKIPIF--
<?php if (!is_file(ini_get('extension_dir') . '/sockets.so')) die('skip no sockets.so in the extension directory'); ?>
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$script = __DIR__ . '/dl.d.php';
file_put_contents($script, '<?php var_dump(dl("sockets.so")); var_dump(function_exists("socket_connect"));');
$ini = ['enable_dl' => 1, 'extension_dir' => ini_get('extension_dir'), 'display_errors' => 'stderr', 'log_errors' => 0];
foreach (['on' => [], 'off' => ['vrn.data_dir' => __DIR__ . '/missing']] as $name => $set) {
    [$rc, $out, $err] = vrn_exec(vrn_php_cmd($set + $ini) . ' ' . escapeshellarg($script));
    echo "$name: ", str_replace("\n", ' ', trim($out)),
         str_contains($err, 'Loading extensions is refused while inspection is on') ? ', refused' : '', "\n";
}
?>
--CLEAN--
<?php @unlink(__DIR__ . '/dl.d.php'); ?>
--EXPECT--
on: bool(false) bool(false), refused
off: bool(true) bool(true)
