<?php
// Writes the site configuration from the setup form.
$config = [
    'db_host' => $_POST['db_host'] ?? 'localhost',
    'db_name' => $_POST['db_name'] ?? 'site',
    'secret' => base64_encode(random_bytes(32)),
];
$php = "<?php\n// Written by the setup page.\nreturn " . var_export($config, true) . ";\n";
if (file_put_contents(__DIR__ . '/config/local.php', $php) === false) {
    echo 'cannot write config/local.php';
}
$legacy = strrev('lmth.xedni');
