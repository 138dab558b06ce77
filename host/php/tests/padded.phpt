--TEST--
A path padded past 1024 bytes with ./ and content behind a zero byte are judged whole
--FILE--
<?php
include __DIR__ . '/www/padded.php';
@unlink(__DIR__ . '/www/uploads/padded.php');
@unlink(__DIR__ . '/www/data/out.txt');
?>
--EXPECTF--
padded length: %d
fpc padded: false
exists: false
fwrite nul: false
