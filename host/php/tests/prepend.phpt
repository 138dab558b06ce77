--TEST--
auto_prepend_file and auto_append_file from uploads are refused; another prepend file runs
--INI--
vrn.enabled=0
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$pre = VRN_WWW . '/uploads/pre.jpg';
file_put_contents($pre, '<?php echo "prepended ran\n";');
$ini = ['display_errors' => 'stderr', 'log_errors' => 0, 'error_log' => __DIR__ . '/prepend.log'];
foreach (['prepend' => ['auto_prepend_file' => $pre], 'append' => ['auto_append_file' => 'uploads/pre.jpg'],
          'another prepend' => ['auto_prepend_file' => VRN_WWW . '/lib/helper.php']] as $name => $set) {
    [$rc, $out, $err] = vrn_exec(vrn_php_cmd($ini + $set) . ' index.php', VRN_WWW);
    echo "$name: ", str_contains($out, 'prepended ran') ? 'ran' : 'not run',
         str_contains($out, 'hello from index') ? ', index ran' : '',
         str_contains($err, 'Call refused by rule 1011') ? ', refused by rule 1011' : '',
         str_contains($err, 'Failed opening required') ? ', failed as a require' : '',
         $err === '' ? ', no message' : '', "\n";
}
unlink($pre);
?>
--CLEAN--
<?php @unlink(__DIR__ . '/prepend.log'); ?>
--EXPECT--
prepend: not run, refused by rule 1011, failed as a require
append: not run, index ran, refused by rule 1011, failed as a require
another prepend: not run, index ran, no message
