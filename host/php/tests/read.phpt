--TEST--
A script that reads files and includes a library is allowed
--FILE--
<?php
include __DIR__ . '/www/read.php';
?>
--EXPECT--
fopen r: ok
fread: line one
file_get_contents: 18 bytes
helper: helper ok
