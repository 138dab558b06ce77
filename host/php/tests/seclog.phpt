--TEST--
Security log: a log-only rule, a verdict a PCRE limit decided, texts escaped and cut; each line written also under @
--INI--
error_log={PWD}/seclog.log
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$log = __DIR__ . '/seclog.log';
vrn_log_lines($log);  // the load line

// A rule in the log-only range: the call goes ahead, its line says so.
$f = fopen(__DIR__ . '/www/data/vrn-log-only.txt', 'w');
echo "log-only rule: ", is_resource($f) ? "opened" : "refused", "\n";
fclose($f);
unlink(__DIR__ . '/www/data/vrn-log-only.txt');

// The confirming pattern of rule 1090 cannot finish on this data: a PCRE
// limit is hit on the way to the verdict.
$r = @file_put_contents(__DIR__ . '/www/uploads/q.php', str_repeat('q', 5000));
echo "limit: ", var_export($r, true), "\n";

// Quote, backslash, newline, a control byte and a byte above ASCII, in a
// parameter longer than a line shows.
$name = __DIR__ . "/www/uploads/a\"b\\c\nd\x01\xe9" . str_repeat('x', 300) . '.php';
$r = @file_put_contents($name, 'x');
echo "escaped: ", var_export($r, true), "\n";

$lines = vrn_log_lines($log);
foreach ($lines as $l) echo preg_replace('/^vrn: time=\S+ /', 'vrn: ', $l), "\n";
echo "one line each: ", count($lines), "\n";
echo "cut: ", str_contains(end($lines), 'x.php"') ? "no" : "yes", "\n";
?>
--EXPECTF--
log-only rule: opened
limit: false
escaped: false
vrn: event=verdict verdict=internal rule=120001 info="Log-only: a marked file opened" func=fopen script="%s/seclog.php" file="%s/seclog.php" line=7 subject="%s/www/data/vrn-log-only.txt" subject_len=%d len=%d limit=no
vrn: event=verdict verdict=refused rule=%d%S func=file_put_contents script="%s/seclog.php" file="%s/seclog.php" line=14 subject="%s/www/uploads/q.php" subject_len=%d len=5000 limit=yes
vrn: event=verdict verdict=refused rule=1002 func=file_put_contents script="%s/seclog.php" file="%s/seclog.php" line=20 subject="%s/www/uploads/a\"b\\c\x0ad\x01\xe9xxx%s" subject_len=%d len=1 limit=no
one line each: 3
cut: yes
