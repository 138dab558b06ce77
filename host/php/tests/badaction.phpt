--TEST--
An unknown vrn.action is reported once and block is used
--INI--
vrn.action=maybe
error_log={PWD}/badaction.log
--FILE--
<?php
require __DIR__ . '/vrn.inc';
echo "file_put_contents: ", var_export(@file_put_contents(__DIR__ . '/www/uploads/ba.php', "<?php"), true), "\n";
echo implode("\n", vrn_log_lines(__DIR__ . '/badaction.log')), "\n";
?>
--EXPECT--
file_put_contents: false
vrn: vrn.action must be block or log, not "maybe"; block is used
