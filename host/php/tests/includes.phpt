--TEST--
include, include_once and require of an uploaded file are refused; require ends the script
--FILE--
<?php
include __DIR__ . '/www/includes.php';
?>
--EXPECTF--
Warning: include(): Call refused by rule 1010 in %s on line %d
include: false

Warning: include_once(): Call refused by rule 1012 in %s on line %d
include_once: false
defined: false
include lib: 'lib'

Warning: require(): Call refused by rule 1011 in %s on line %d

Fatal error: Uncaught Error: Failed opening required '%s/uploads/evil.php' (include_path='%s') in %s:%d
Stack trace:
%A  thrown in %s on line %d
