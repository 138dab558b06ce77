--TEST--
An unknown vrn.action is reported once and block is used; a call refused under @ is logged
--INI--
vrn.action=maybe
error_log={PWD}/badaction.log
--FILE--
<?php
require __DIR__ . '/vrn.inc';
echo "file_put_contents: ", var_export(@file_put_contents(__DIR__ . '/www/uploads/ba.php', "<?php"), true), "\n";
echo implode("\n", vrn_log_lines(__DIR__ . '/badaction.log')), "\n";
?>
--EXPECTF--
file_put_contents: false
vrn: vrn.action must be block or log, not "maybe"; block is used
vrn: time=%s event=load data_dir="%s/rules" sig=1 mode=pd file="%s/rules/.rules.v2" rules=%d functions=%d
vrn: time=%s event=verdict verdict=refused rule=1002 func=file_put_contents script="%s/badaction.php" file="%s/badaction.php" line=3 subject="%s/www/uploads/ba.php" subject_len=%d len=5 limit=no
