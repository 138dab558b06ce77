<?php
// One request of the load run: the signature number of the rules in force
// and the rule that refused a PHP file opened for writing under uploads/
// (0 when the call went through).
$sig = function_exists('vrn_status') ? (vrn_status()['sig'] ?? -1) : 0;
$f = @fopen(__DIR__ . '/uploads/probe.php', 'w');
if ($f) fclose($f);
$rule = 0;
$e = error_get_last();
if ($e && preg_match('/refused by rule (\d+)/', $e['message'], $m)) $rule = (int)$m[1];
echo "sig=$sig rule=$rule\n";
