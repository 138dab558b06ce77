--TEST--
ffi.enable on: one warning at start; at preload none
--FILE--
<?php
require __DIR__ . '/vrn.inc';
foreach (['1', 'preload'] as $v) {
    [$rc, $out, $err] = vrn_exec(vrn_php_cmd(['ffi.enable' => $v, 'display_errors' => 'stderr', 'log_errors' => 1,
                                             'error_log' => '']) . ' index.php', VRN_WWW);
    echo "ffi.enable=$v: ", trim($out), ", warnings: ", substr_count($err, 'ffi.enable is on'),
         str_contains($err, 'ffi.enable') ? '' : ', ffi.enable not named', "\n";
}
?>
--EXPECT--
ffi.enable=1: hello from index, warnings: 1
ffi.enable=preload: hello from index, warnings: 0, ffi.enable not named
