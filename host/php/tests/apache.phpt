--TEST--
Apache with mod_php: vrn.action and vrn.enabled set per virtual host and directory are honoured; a setting fixed at start-up is refused with a log line; the root parent leaves PHP's error log to the children
--SKIPIF--
<?php
if (!is_executable('/usr/bin/setsid')) die('skip setsid is not installed');
if (!is_executable('/usr/sbin/apache2')) die('skip apache2 is not installed');
if (!is_file('/usr/lib/apache2/modules/libphp8.2.so')) die('skip libapache2-mod-php8.2 is not installed');
// A root parent and children of another user, as Apache runs in production.
if (trim((string)shell_exec('id -u')) !== '0') die('skip needs root: the parent runs as root, its children as www-data');
exec('id www-data 2>/dev/null', $o, $rc); if ($rc !== 0) die('skip no user www-data');
?>
--INI--
vrn.enabled=0
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$dir = vrn_fresh_dir(__DIR__ . '/apache.d');
// The parent runs as root, its children as www-data: they write PHP's logs
// in log/ and PHP files into uploads.
mkdir("$dir/log");
mkdir("$dir/run");
exec('chown www-data:www-data ' . escapeshellarg("$dir/log"));
chmod(VRN_WWW . '/uploads', 0777);
// A directory of the shared site with a setting of its own.
$sub = VRN_WWW . '/apache-dir';
mkdir("$sub/uploads", 0777, true);
chmod("$sub/uploads", 0777);
copy(VRN_WWW . '/site.php', "$sub/site.php");

$mods = '/usr/lib/apache2/modules';
$sites = ['block' => '', 'logsite' => 'php_admin_value vrn.action log', 'off' => 'php_admin_flag vrn.enabled off',
          'fixed' => 'php_admin_value vrn.data_dir /elsewhere', 'shared' => ''];
file_put_contents("$dir/php.ini", implode("\n", [
    'extension=' . getenv('VRN_TEST_SO'), 'vrn.data_dir=' . vrn_rules_dir(), 'vrn.reload_interval=-1',
    'log_errors=1', 'display_errors=0', "error_log=$dir/log/php.log", '']));
for ($try = 0; $try < 5; $try++) {
    $port = random_int(20000, 50000);
    $conf = "ServerRoot $dir\nPidFile $dir/run/httpd.pid\nDefaultRuntimeDir $dir/run\nMutex file:$dir/run default\n"
          . "ErrorLog $dir/error.log\nLogLevel notice\nListen 127.0.0.1:$port\nServerName 127.0.0.1\n"
          . "User www-data\nGroup www-data\n"
          . "LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so\nLoadModule authz_core_module $mods/mod_authz_core.so\n"
          . "LoadModule env_module $mods/mod_env.so\nLoadModule php_module $mods/libphp8.2.so\n"
          // One child: a directory's refusal line is written once per child.
          . "StartServers 1\nMinSpareServers 1\nMaxSpareServers 1\nServerLimit 1\nMaxRequestWorkers 1\n"
          . "PHPINIDir $dir\n<FilesMatch \"\\.php\$\">\n  SetHandler application/x-httpd-php\n</FilesMatch>\n"
          . "<Directory " . VRN_WWW . ">\n  Require all granted\n</Directory>\n"
          . "<Directory $sub>\n  php_admin_value vrn.action log\n</Directory>\n";
    foreach ($sites as $name => $line)
        $conf .= "<VirtualHost 127.0.0.1:$port>\n  ServerName $name.test\n  DocumentRoot " . VRN_WWW . "\n"
               . "  SetEnv POOL $name\n" . ($name === 'shared' ? '' : "  php_admin_value error_log $dir/log/$name.log\n")
               . ($line !== '' ? "  $line\n" : '') . "</VirtualHost>\n";
    file_put_contents("$dir/httpd.conf", $conf);
    // Only the configuration given here: no scanned php.ini folder. A
    // session of its own: at its stop Apache signals its whole process group.
    $proc = proc_open('exec setsid env PHP_INI_SCAN_DIR= /usr/sbin/apache2 -D FOREGROUND -f ' . escapeshellarg("$dir/httpd.conf"),
                      [0 => ['file', '/dev/null', 'r'], 1 => ['file', "$dir/out", 'a'], 2 => ['file', "$dir/out", 'a']], $pipes);
    for ($up = false, $i = 0; $i < 50 && !$up; $i++) {
        usleep(100000);
        if (!proc_get_status($proc)['running']) break;
        if ($fp = @fsockopen('127.0.0.1', $port)) { fclose($fp); $up = true; }
    }
    if ($up) break;
    proc_terminate($proc);
    proc_close($proc);
}
if (!$up) { echo "apache did not start:\n", @file_get_contents("$dir/out"), @file_get_contents("$dir/error.log"); exit(1); }
$pid = proc_get_status($proc)['pid'];
if ($pid <= 1) { echo "no pid of Apache\n"; exit(1); }
// The parent, root at module start, has not created PHP's log.
$owner = fn($f) => is_file($f) ? (fileowner($f) === 0 ? 'root' : 'not root') : 'none';
echo "php.log after start: ", $owner("$dir/log/php.log"), "\n";

$get = function (string $site, string $path = '/site.php') use ($port) {
    $ctx = stream_context_create(['http' => ['header' => "Host: $site.test", 'ignore_errors' => true, 'timeout' => 10]]);
    return trim((string)@file_get_contents("http://127.0.0.1:$port$path?$site", false, $ctx));
};
foreach ($sites + ['fixed again' => ''] as $name => $_) {
    $name = strtok($name, ' ');
    echo "$name: ", $get($name), "\n";
}
echo "shared, its directory: ", $get('shared', '/apache-dir/site.php'), "\n";
echo "shared again: ", $get('shared'), "\n";
// Stopped by its pid: the parent stops its children.
{
    exec('kill -TERM ' . (int)$pid);
    for ($i = 0; $i < 100 && proc_get_status($proc)['running']; $i++) usleep(100000);
    proc_close($proc);
}
chmod(VRN_WWW . '/uploads', 0755);

// The shared site has no log of its own: its lines go to PHP's log, which
// its child created.
$log = fn($n) => (string)@file_get_contents("$dir/log/" . ($n === 'shared' ? 'php' : $n) . '.log');
foreach (['block' => 'refused', 'logsite' => 'logged', 'shared' => 'refused'] as $name => $v)
    echo "$name log: ", preg_match_all("/verdict=$v rule=1002 .*uri=\"\\/site\\.php\\?$name\" client=\"127\\.0\\.0\\.1\"/", $log($name)),
        " $v\n";
echo "shared, its directory, log: ",
    preg_match_all('/verdict=logged rule=1002 .*uri="\/apache-dir\/site\.php\?shared"/', $log('shared')), " logged\n";
echo "off log: ", str_contains($log('off'), 'event=verdict') ? 'has a verdict' : 'no verdict', "\n";
echo "fixed refused: ", substr_count($log('fixed'), 'vrn.data_dir cannot change after start-up'), " line\n";
echo "php.log: ", $owner("$dir/log/php.log"), "\n";
// The load line of the parent went to Apache's own log.
echo "load line in Apache's log: ", str_contains(file_get_contents("$dir/error.log"), 'event=load ') ? 'yes' : 'no', "\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/apache.d') . ' ' . escapeshellarg(__DIR__ . '/www/apache-dir')); @chmod(__DIR__ . '/www/uploads', 0755); ?>
--EXPECT--
php.log after start: none
block: write: refused, enabled: true, action: block, data_dir: rules
logsite: write: done, enabled: true, action: log, data_dir: rules
off: write: done, enabled: false, action: block, data_dir: rules
fixed: write: refused, enabled: true, action: block, data_dir: rules
shared: write: refused, enabled: true, action: block, data_dir: rules
fixed: write: refused, enabled: true, action: block, data_dir: rules
shared, its directory: write: done, enabled: true, action: log, data_dir: rules
shared again: write: refused, enabled: true, action: block, data_dir: rules
block log: 1 refused
logsite log: 1 logged
shared log: 2 refused
shared, its directory, log: 1 logged
off log: no verdict
fixed refused: 1 line
php.log: not root
load line in Apache's log: yes
