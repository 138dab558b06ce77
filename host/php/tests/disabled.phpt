--TEST--
vrn.enabled=0: nothing is inspected
--INI--
vrn.enabled=0
--FILE--
<?php
$f = __DIR__ . '/www/uploads/dis-shell.php';
echo "file_put_contents: ", var_export(file_put_contents($f, "<?php"), true), "\n";
unlink($f);
echo "enabled: ", var_export(vrn_status()['enabled'], true), "\n";
?>
--EXPECT--
file_put_contents: 5
enabled: false
