<?php
// One site's view: a PHP file written into uploads, and the settings the
// extension uses for this request.
$f = __DIR__ . '/uploads/site-' . basename($_SERVER['POOL'] ?? 'x') . '.php';
$r = @file_put_contents($f, '<?php');
if ($r !== false) unlink($f);
$s = vrn_status();
echo "write: ", $r === false ? "refused" : "done", ", enabled: ", var_export($s['enabled'], true),
     ", action: ", $s['action'], ", data_dir: ", basename(ini_get('vrn.data_dir')), "\n";
