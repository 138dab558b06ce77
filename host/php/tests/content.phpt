--TEST--
Content with the signature is refused through file_put_contents, fwrite and fputs, also past 100 KB; only the bytes to be written count
--FILE--
<?php
include __DIR__ . '/www/content.php';
unlink(__DIR__ . '/www/data/out.txt');
?>
--EXPECTF--
Warning: file_put_contents(): Call refused by rule 1003 in %s on line %d
fpc start: false

Warning: file_put_contents(): Call refused by rule 1003 in %s on line %d
fpc late: false

Warning: file_put_contents(): Call refused by rule 1003 in %s on line %d
fpc array late: false

Warning: fwrite(): Call refused by rule 1004 in %s on line %d
fwrite late: false

Warning: fputs(): Call refused by rule 1005 in %s on line %d
fputs start: false
fwrite cut: 3
fwrite clean: 154600
fpc clean: 154600
size: 154600
