--TEST--
Security log as JSON lines (vrn.log_format=json): load, verdicts in log mode, a message; every line one object
--INI--
vrn.action=log
vrn.log_format=json
error_log={PWD}/seclog_json.log
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$log = __DIR__ . '/seclog_json.log';
$dir = __DIR__ . '/www/uploads';
file_put_contents("$dir/js\"on\n.php", "<?php");
unlink("$dir/js\"on\n.php");
$f = fopen(__DIR__ . '/www/data/vrn-log-only.txt', 'w');
fclose($f);
unlink(__DIR__ . '/www/data/vrn-log-only.txt');
foreach (vrn_log_lines($log) as $l) {
    $o = json_decode($l, true, 8, JSON_THROW_ON_ERROR);
    echo preg_match('/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/', $o['time']) ? 'time ok' : 'bad time', ' ';
    unset($o['time'], $o['script'], $o['file'], $o['data_dir'], $o['subject_len']);
    if (isset($o['subject'])) $o['subject'] = basename($o['subject']);
    echo json_encode($o), "\n";
}
?>
--EXPECTF--
time ok {"vrn":"load","sig":1,"mode":"pd","rules":%d,"functions":%d}
time ok {"vrn":"verdict","verdict":"logged","rule":1002,"func":"file_put_contents","line":5,"subject":"js\"on\n.php","len":5,"limit":false}
time ok {"vrn":"verdict","verdict":"internal","rule":120001,"info":"Log-only: a marked file opened","func":"fopen","line":7,"subject":"vrn-log-only.txt","len":%d,"limit":false}
