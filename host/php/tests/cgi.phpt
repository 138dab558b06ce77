--TEST--
Plain CGI (one process per request): a load line or a load failure is written once, not on every request; a change is written again
--SKIPIF--
<?php if (!is_executable('/usr/bin/php-cgi8.2')) die('skip php-cgi8.2 is not installed'); ?>
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$dir = __DIR__ . '/cgi';
@mkdir($dir);
array_map('unlink', glob("$dir/*"));
$log = "$dir/php.log";
touch($log);  // a root parent would not create it
function cgi(string $data, string $log, string $dir): string {
    $env = "TMPDIR=$dir GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET REDIRECT_STATUS=200 SCRIPT_FILENAME="
         . escapeshellarg(VRN_WWW . '/index.php');
    $cmd = str_replace(escapeshellarg(PHP_BINARY), "$env /usr/bin/php-cgi8.2",
                       vrn_php_cmd(['vrn.data_dir' => $data, 'error_log' => $log]));
    return trim(substr(strstr(shell_exec("$cmd 2>&1"), "\r\n\r\n") ?: '', 4));
}
$count = function () use ($log) {
    $l = file_get_contents($log);
    return [substr_count($l, 'event=load '), substr_count($l, 'event=load_failed')];
};
// One data directory: missing, then installed, then gone again.
$data = "$dir/rules";
for ($i = 0; $i < 3; $i++) $out = cgi($data, $log, $dir);
echo "missing, 3 requests: $out; lines: ", implode(' ', $count()), "\n";
vrn_install_rules($data, 1);
for ($i = 0; $i < 3; $i++) $out = cgi($data, $log, $dir);
echo "installed, 3 requests: $out; lines: ", implode(' ', $count()), "\n";
exec('rm -r ' . escapeshellarg($data));
for ($i = 0; $i < 2; $i++) $out = cgi($data, $log, $dir);
echo "gone, 2 requests: $out; lines: ", implode(' ', $count()), "\n";
?>
--EXPECT--
missing, 3 requests: hello from index; lines: 0 1
installed, 3 requests: hello from index; lines: 1 1
gone, 2 requests: hello from index; lines: 1 2
