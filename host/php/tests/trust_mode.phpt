--TEST--
Rule files writable by a group or others: inspection off, one line naming the file, its owner and mode; fixed, they load again
--SKIPIF--
<?php if (trim((string)shell_exec('id -u')) !== '0') die('skip the rule files must be owned by root: run as root'); ?>
--INI--
vrn.enabled=0
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$dir = vrn_fresh_dir(__DIR__ . '/trust_mode.rules');
exec('cp -a ' . escapeshellarg(vrn_rules_dir()) . '/. ' . escapeshellarg($dir));
chmod($dir, 0755);
$run = function (string $name) use ($dir) {
    [$rc, $out, $err] = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $dir, 'display_errors' => 'stderr',
                                             'log_errors' => 1, 'error_log' => '']) . ' upload.php', VRN_WWW);
    foreach (glob(VRN_WWW . '/uploads/{shell,shell2,notes}.*', GLOB_BRACE) as $f) unlink($f);
    $lines = preg_grep('/inspection off/', explode("\n", $err));
    echo "$name: exit $rc, ", preg_match('/^file_put_contents: \d+/m', $out) ? 'uninspected' : 'inspected', ", ",
         count($lines), " line\n";
    foreach ($lines as $l) echo "  ", preg_replace('/^.*?vrn: (time=\S+ )?/', '', str_replace($dir, 'DIR', $l)), "\n";
};
chmod("$dir/.rules.v2", 0646);
$run('file writable by others');
chmod("$dir/.rules.v2", 0644);
chmod($dir, 0775);
$run('directory writable by its group');
chmod($dir, 0755);
[, $out] = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $dir, 'display_errors' => 0]) . ' upload.php', VRN_WWW);
foreach (glob(VRN_WWW . '/uploads/{shell,shell2,notes}.*', GLOB_BRACE) as $f) unlink($f);
echo "fixed: ", str_contains($out, 'file_put_contents: false') ? 'inspected' : 'uninspected', "\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/trust_mode.rules')); ?>
--EXPECTF--
file writable by others: exit 0, uninspected, 1 line
  %Srules file DIR/.rules.v2 is writable by its group or by others (owner root, uid 0, mode 0646)%S
directory writable by its group: exit 0, uninspected, 1 line
  %Srules file DIR is writable by its group or by others (owner root, uid 0, mode 0775)%S
fixed: inspected
