--TEST--
Log settings: a run-time error_log naming a PHP file under uploads is refused as an open for appending (the setting kept, no file written); other names, syslog and start-up settings are left alone
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$data = __DIR__ . '/error_log_setting.rules';
vrn_compile(__DIR__ . '/error_log_setting.yaml', $data);
$d = vrn_fresh_dir(__DIR__ . '/error_log_setting.d');
mkdir("$d/uploads");
$code = <<<'PHP'
$d = $argv[1];
$cases = [
    ['ini_set', 'error_log', "$d/uploads/a.php"],
    ['ini_alter', 'error_log', "$d/uploads/../uploads/b.PHP"],
    ['ini_set', 'error_log', "$d/uploads/a.log"],   // control
    ['ini_set', 'error_log', 'syslog'],               // control
    ['ini_set', 'error_log', "$d/c.php"],             // control: not under uploads
];
foreach ($cases as [$f, $k, $v]) {
    $before = ini_get($k);
    $r = @$f($k, $v);
    printf("%s(%s, %s): %s, now %s\n", $f, $k, basename($v), $r === false ? 'refused' : 'set',
           ini_get($k) === $before ? 'unchanged' : basename(ini_get($k)));
    if ($k === 'error_log' && $v !== 'syslog') { error_log('<?php echo 1;'); }
}
ini_set('error_log', "$d/uploads/a.log");
foreach (['a.php', 'b.PHP', 'a.log'] as $f) echo "$f: ", is_file("$d/uploads/$f") ? 'written' : 'no file', "\n";
PHP;
[$rc, $out, $err] = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $data, 'log_errors' => 1, 'error_log' => "$d/start.log"])
                             . ' -r ' . escapeshellarg($code) . ' ' . escapeshellarg($d));
echo $out, "exit: $rc\n";
// Start-up settings are the administrator's: not judged.
[$rc, $out] = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $data, 'log_errors' => 1, 'error_log' => "$d/uploads/s.php"])
                       . ' -r ' . escapeshellarg('error_log("x");'));
echo "start-up: ", is_file("$d/uploads/s.php") ? 'written' : 'no file', "\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/error_log_setting.rules') . ' ' . escapeshellarg(__DIR__ . '/error_log_setting.d')); ?>
--EXPECT--
ini_set(error_log, a.php): refused, now unchanged
ini_alter(error_log, b.PHP): refused, now unchanged
ini_set(error_log, a.log): set, now a.log
ini_set(error_log, syslog): set, now syslog
ini_set(error_log, c.php): set, now c.php
a.php: no file
b.PHP: no file
a.log: written
exit: 0
start-up: written
