--TEST--
The whitelisted script may write its PHP file (rule 1002 exempt, 1001 still applies)
--FILE--
<?php
$dir = __DIR__ . '/www/uploads';
echo "file_put_contents: " . var_export(file_put_contents("$dir/inst.php", "<?php echo 1;"), true) . "\n";
echo "fopen w: " . var_export(fopen("$dir/inst2.php", 'w'), true) . "\n";
unlink("$dir/inst.php");
?>
--EXPECTF--
file_put_contents: 13

Warning: fopen(): Call refused by rule 1001 (PHP file opened for writing under an uploads directory) in %s on line %d
fopen w: false
