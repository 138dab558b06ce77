--TEST--
php-fpm pools: vrn.action and vrn.enabled set per pool are honoured; a setting fixed at start-up is refused with a log line
--SKIPIF--
<?php if (!is_executable('/usr/sbin/php-fpm8.2')) die('skip php-fpm8.2 is not installed'); ?>
--FILE--
<?php
require __DIR__ . '/vrn.inc';
require __DIR__ . '/fcgi.inc';
$dir = __DIR__ . '/fpm';
@mkdir($dir);
array_map('unlink', glob("$dir/*"));
$pools = ['block' => '', 'logsite' => 'php_admin_value[vrn.action] = log',
          'off' => 'php_admin_flag[vrn.enabled] = off',
          'fixed' => 'php_admin_value[vrn.data_dir] = /elsewhere'];
$user = trim((string)shell_exec('id -u')) === '0' ? "user = root\ngroup = root\n" : '';
for ($try = 0; $try < 5; $try++) {
    $base = random_int(20000, 50000);
    $conf = "[global]\npid = $dir/fpm.pid\nerror_log = $dir/fpm.log\ndaemonize = no\n";
    $port = [];
    foreach (array_keys($pools) as $i => $name) {
        $port[$name] = $base + $i;
        $conf .= "[$name]\n{$user}listen = 127.0.0.1:{$port[$name]}\npm = static\npm.max_children = 1\n"
               . "php_admin_value[error_log] = $dir/$name.log\n{$pools[$name]}\n";
    }
    file_put_contents("$dir/fpm.conf", $conf);
    $cmd = str_replace(escapeshellarg(PHP_BINARY), '/usr/sbin/php-fpm8.2', vrn_php_cmd([]))
         . ' -F -R -y ' . escapeshellarg("$dir/fpm.conf");
    $proc = proc_open("exec $cmd", [0 => ['file', '/dev/null', 'r'], 1 => ['file', "$dir/out", 'a'],
                                    2 => ['file', "$dir/out", 'a']], $pipes);
    $up = false;
    for ($i = 0; $i < 50 && !$up; $i++) {
        usleep(100000);
        if (!proc_get_status($proc)['running']) break;
        $up = true;
        foreach ($port as $p) if (!($fp = @fsockopen('127.0.0.1', $p))) { $up = false; break; } else fclose($fp);
    }
    if ($up) break;
    proc_terminate($proc);
    proc_close($proc);
}
if (!$up) { echo "php-fpm did not start:\n", @file_get_contents("$dir/out"), @file_get_contents("$dir/fpm.log"); exit(1); }

$script = VRN_WWW . '/site.php';
foreach ($pools + ['fixed again' => ''] as $name => $_) {
    $name = strtok($name, ' ');
    [$st, $body] = vrn_fcgi('127.0.0.1', $port[$name], ['SCRIPT_FILENAME' => $script, 'SCRIPT_NAME' => '/site.php',
        'REQUEST_URI' => "/site.php?$name", 'REQUEST_METHOD' => 'GET', 'REMOTE_ADDR' => '192.0.2.7',
        'POOL' => $name, 'GATEWAY_INTERFACE' => 'CGI/1.1', 'SERVER_PROTOCOL' => 'HTTP/1.1']);
    echo "$name: $st ", trim($body), "\n";
}
proc_terminate($proc);
proc_close($proc);

$all = '';
foreach (glob("$dir/*") as $f) $all .= file_get_contents($f);
foreach (['block' => 'verdict=refused rule=1002', 'logsite' => 'verdict=logged rule=1002'] as $name => $want) {
    $log = @file_get_contents("$dir/$name.log");
    echo "$name log: ", preg_match("/$want .*uri=\"\\/site\\.php\\?$name\" client=\"192\\.0\\.2\\.7\"/", $log) ? 'yes' : 'no', "\n";
}
echo "off log: ", str_contains(@file_get_contents("$dir/off.log"), 'event=verdict') ? 'has a verdict' : 'no verdict', "\n";
// The refusal goes to the pool's own log, once.
echo "fixed refused: ", substr_count(@file_get_contents("$dir/fixed.log"), 'vrn.data_dir cannot change after start-up'), " line\n";
?>
--EXPECT--
block: 200 write: refused, enabled: true, action: block, data_dir: rules
logsite: 200 write: done, enabled: true, action: log, data_dir: rules
off: 200 write: done, enabled: false, action: block, data_dir: rules
fixed: 200 write: refused, enabled: true, action: block, data_dir: rules
fixed: 200 write: refused, enabled: true, action: block, data_dir: rules
block log: yes
logsite log: yes
off log: no verdict
fixed refused: 1 line
