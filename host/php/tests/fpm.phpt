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
[$proc, $port] = vrn_fpm_start($dir, $pools, []);

foreach ($pools + ['fixed again' => ''] as $name => $_) {
    $name = strtok($name, ' ');
    echo "$name: ", vrn_fpm_site($port[$name], $name), "\n";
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
block: write: refused, enabled: true, action: block, data_dir: rules
logsite: write: done, enabled: true, action: log, data_dir: rules
off: write: done, enabled: false, action: block, data_dir: rules
fixed: write: refused, enabled: true, action: block, data_dir: rules
fixed: write: refused, enabled: true, action: block, data_dir: rules
block log: yes
logsite log: yes
off log: no verdict
fixed refused: 1 line
