--TEST--
php-fpm with inspection off at start-up: a pool's vrn.enabled=1 is refused with a log line, never accepted and ignored
--SKIPIF--
<?php if (!is_executable('/usr/sbin/php-fpm8.2')) die('skip php-fpm8.2 is not installed'); ?>
--FILE--
<?php
require __DIR__ . '/vrn.inc';
require __DIR__ . '/fcgi.inc';
$dir = __DIR__ . '/fpm_off';
@mkdir($dir);
array_map('unlink', glob("$dir/*"));
[$proc, $port] = vrn_fpm_start($dir, ['on' => 'php_admin_flag[vrn.enabled] = on'], ['vrn.enabled' => 0]);
echo vrn_fpm_site($port['on'], 'on'), "\n";
echo vrn_fpm_site($port['on'], 'on'), "\n";
proc_terminate($proc);
proc_close($proc);
echo "lines: ",
     substr_count(file_get_contents("$dir/on.log"), 'vrn.enabled cannot switch inspection on after start-up'), "\n";
?>
--EXPECT--
write: done, enabled: false, action: block, data_dir: rules
write: done, enabled: false, action: block, data_dir: rules
lines: 1
