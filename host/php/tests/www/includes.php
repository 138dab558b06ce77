<?php
// Includes a file from the uploads directory, then requires it.
$evil = __DIR__ . '/uploads/evil.php';
file_put_contents(__DIR__ . '/uploads/evil.txt', 'x');
$r = include $evil;
echo "include: ", var_export($r, true), "\n";
$r = include_once $evil;
echo "include_once: ", var_export($r, true), "\n";
echo "defined: ", var_export(function_exists('vrn_evil'), true), "\n";
$r = include __DIR__ . '/lib/helper.php';
echo "include lib: ", var_export($r, true), "\n";
require $evil;
echo "not reached\n";
