--TEST--
A script writing a PHP file into uploads is refused (file_put_contents, fopen w); a text file beside it is written
--FILE--
<?php
include __DIR__ . '/www/upload.php';
unlink(__DIR__ . '/www/uploads/notes.txt');
?>
--EXPECTF--
Warning: file_put_contents(): Call refused by rule 1002 in %s on line %d
file_put_contents: false

Warning: fopen(): Call refused by rule 1001 (PHP file opened for writing under an uploads directory) in %s on line %d
fopen w: false
exists: false
notes: 10
