--TEST--
Stream layer: every case (classes, streams as data, copies, filters, path spellings, DOM save when installed) is refused, its plain form allowed; without the extension every case writes
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$data = __DIR__ . '/streams.rules';
vrn_compile(__DIR__ . '/streams.yaml', $data);
$run = function (bool $ext, array $ini = []) use ($data) {
    $scratch = vrn_fresh_dir(__DIR__ . '/streams.d');
    $r = vrn_exec(vrn_php_cmd($ini + ['vrn.data_dir' => $data, 'display_errors' => 'stderr', 'log_errors' => 0], $ext, vrn_dom())
                  . ' ' . escapeshellarg(VRN_WWW . '/streams.php') . ' ' . escapeshellarg($scratch));
    exec('rm -rf ' . escapeshellarg($scratch));
    return $r;
};
$cases = fn(string $out) => array_values(array_filter(explode("\n", $out), fn($l) => str_contains($l, ': ')));
$done = fn(string $l) => (bool)preg_match('/: (written|created|opened)$/', $l);
[$rc_off, $out_off] = $run(false);
[$rc, $out, $err] = $run(true);
$off = $cases($out_off);
$on = $cases($out);
// Under the policy a case's file is not created and its text kept off the
// disk; its plain form (control) works.
$wrong = array_merge(
    array_filter($on, fn($l) => !str_contains($l, '(control)') && !preg_match('/: (kept off|no file)$/', $l)),
    array_filter($on, fn($l) => str_contains($l, '(control)') && !$done($l)),
    array_filter(explode("\n", trim($out_off)), fn($l) => !$done($l)));
echo "exit: $rc\n";
echo "cases: ", count($off) > 20 ? 'more than 20' : count($off), ", with the extension ",
     count($on) === count($off) ? 'the same' : count($on), "\n";
echo "wrong:", $wrong ? "\n" . implode("\n", $wrong) . "\n$err" : " none", "\n";
echo "dom: ", vrn_dom() && str_contains($out, 'DOM') || !vrn_dom() ? 'as installed' : 'missing', "\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/streams.rules') . ' ' . escapeshellarg(__DIR__ . '/streams.d')); ?>
--EXPECT--
exit: 0
cases: more than 20, with the extension the same
wrong: none
dom: as installed
