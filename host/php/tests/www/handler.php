<?php
// Upload handler: stores the uploaded file under its own name.
$f = $_FILES['file'] ?? null;
if ($f === null || $f['error'] !== UPLOAD_ERR_OK) { echo "no file\n"; exit; }
$dest = __DIR__ . '/uploads/' . basename($f['name']);
$r = @file_put_contents($dest, file_get_contents($f['tmp_name']));
echo $r === false ? "refused\n" : "stored $r\n";
