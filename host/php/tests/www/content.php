<?php
// Content holding the signature, through file_put_contents, fwrite and fputs,
// at the start and past the first 100 KB; then clean content of the same size.
$out = __DIR__ . '/data/out.txt';
$marker = 'VRN-TEST-SHELL-7f3a';
$late = str_repeat('A', 150 * 1024) . $marker . str_repeat('B', 1000);
$clean = str_repeat('A', 150 * 1024 + 1000);
echo "fpc start: " . var_export(file_put_contents($out, "x $marker y"), true) . "\n";
echo "fpc late: " . var_export(file_put_contents($out, $late), true) . "\n";
echo "fpc array late: " . var_export(file_put_contents($out, [str_repeat('C', 120000), $marker]), true) . "\n";
$fh = fopen($out, 'w');
echo "fwrite late: " . var_export(fwrite($fh, $late), true) . "\n";
echo "fputs start: " . var_export(fputs($fh, "$marker\n"), true) . "\n";
// Only the bytes to be written count: the signature lies past the length.
echo "fwrite cut: " . var_export(fwrite($fh, "abc$marker", 3), true) . "\n";
echo "fwrite clean: " . var_export(fwrite($fh, $clean), true) . "\n";
fclose($fh);
echo "fpc clean: " . var_export(file_put_contents($out, $clean), true) . "\n";
echo "size: ", filesize($out), "\n";
