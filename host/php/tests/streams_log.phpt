--TEST--
Stream layer, log mode: every case runs as without the extension, the matches logged
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$data = __DIR__ . '/streams_log.rules';
vrn_compile(__DIR__ . '/streams.yaml', $data);
$run = function (bool $ext) use ($data) {
    $scratch = vrn_fresh_dir(__DIR__ . '/streams_log.d');
    $r = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $data, 'vrn.action' => 'log', 'display_errors' => 'stderr',
                               'log_errors' => 0], $ext, vrn_dom())
                  . ' ' . escapeshellarg(VRN_WWW . '/streams.php') . ' ' . escapeshellarg($scratch));
    exec('rm -rf ' . escapeshellarg($scratch));
    return $r;
};
[$rc_off, $out_off] = $run(false);
[$rc, $out, $err] = $run(true);
echo "exit: $rc\n";
echo "output: ", $out === $out_off ? 'as without the extension' : "differs:\n$out\nwithout:\n$out_off", "\n";
foreach (['stream_open', 'stream_write'] as $f)
    echo "$f logged: ", str_contains($err, "func=$f ") ? 'yes' : 'no', "\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/streams_log.rules') . ' ' . escapeshellarg(__DIR__ . '/streams_log.d')); ?>
--EXPECT--
exit: 0
output: as without the extension
stream_open logged: yes
stream_write logged: yes
