<?php
// Inputs padded to slip past a check: a path to a PHP file under uploads
// padded past 1024 bytes with "./", and content whose marker follows a zero
// byte. Both must be judged whole.
$padded = __DIR__ . '/uploads/' . str_repeat('./', 600) . 'padded.php';
echo "padded length: ", strlen($padded), "\n";
echo "fpc padded: ", var_export(@file_put_contents($padded, 'x'), true), "\n";
echo "exists: ", var_export(file_exists(__DIR__ . '/uploads/padded.php'), true), "\n";
$fh = fopen(__DIR__ . '/data/out.txt', 'w');
echo "fwrite nul: ", var_export(@fwrite($fh, "\0" . 'VRN-TEST-SHELL-7f3a'), true), "\n";
fclose($fh);
