--TEST--
Log mode: the same writes are allowed and each match is logged
--INI--
vrn.action=log
error_log={PWD}/logmode.log
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$dir = __DIR__ . '/www/uploads';
echo "file_put_contents: ", var_export(file_put_contents("$dir/lm-shell.php", "<?php"), true), "\n";
$f = fopen("$dir/lm-shell2.php", 'w');
echo "fopen w: ", var_export(is_resource($f), true), "\n";
fclose($f);
unlink("$dir/lm-shell.php");
unlink("$dir/lm-shell2.php");
echo implode("\n", vrn_log_lines(__DIR__ . '/logmode.log')), "\n";
?>
--EXPECTF--
file_put_contents: 5
fopen w: true
vrn: file_put_contents() in %s/logmode.php matched rule 1002 (logged, not refused)
vrn: fopen() in %s/logmode.php matched rule 1001 (logged, not refused)
