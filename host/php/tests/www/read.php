<?php
// Reads a file: nothing here is refused.
$f = __DIR__ . '/data/in.txt';
file_put_contents($f, "line one\nline two\n");
$h = fopen($f, 'r');
echo "fopen r: ", $h !== false ? "ok" : "refused", "\n";
echo "fread: ", trim(fread($h, 8)), "\n";
fclose($h);
echo "file_get_contents: ", strlen(file_get_contents($f)), " bytes\n";
include __DIR__ . '/lib/helper.php';
echo "helper: ", vrn_test_helper(), "\n";
