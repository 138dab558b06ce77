<?php
// Run from a directory whose path is near or over the path limit: the
// script's own path and a parameter that long.
$f = @fopen(__DIR__ . '/uploads/x.php', 'w');
$e = error_get_last();
$why = $f !== false ? "allowed" : (preg_match('/refused by rule (\d+)/', $e['message'] ?? '', $m) ? "refused by rule $m[1]" : "failed: " . substr($e['message'] ?? '', -60));
echo "deep ran: cwd ", strlen(getcwd() ?: ''), " bytes, fopen ", $why, "\n";
