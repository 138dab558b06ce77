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
vrn: time=%s event=load data_dir="%s/rules" sig=1 mode=pd file="%s/rules/.rules.v2" rules=%d functions=%d
vrn: time=%s event=verdict verdict=logged rule=1002 func=file_put_contents script="%s/logmode.php" file="%s/logmode.php" line=4 subject="%s/www/uploads/lm-shell.php" subject_len=%d len=5 limit=no
vrn: time=%s event=verdict verdict=logged rule=1001 info="PHP file opened for writing under an uploads directory" func=fopen script="%s/logmode.php" file="%s/logmode.php" line=5 subject="%s/www/uploads/lm-shell2.php" subject_len=%d len=%d limit=no
