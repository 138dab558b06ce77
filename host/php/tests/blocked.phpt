--TEST--
A request-init block under the command line: a warning, nothing runs, a non-zero exit
--INI--
error_log={PWD}/blocked.log
--FILE--
<?php
echo "blocked page ran\n";
?>
--EXPECTF--
Warning: vrn: request refused by rule 3001 in Unknown on line 0
