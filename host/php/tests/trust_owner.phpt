--TEST--
Rule files owned by another user: refused unless vrn.rules_owner names that user; a worker that is not root refuses rules it owns itself
--SKIPIF--
<?php
if (trim((string)shell_exec('id -u')) !== '0') die('skip changing the rule files\' owner needs root');
if (!is_executable('/usr/bin/setpriv')) die('skip setpriv is not installed');
exec('id nobody 2>/dev/null', $o, $rc); if ($rc !== 0) die('skip no user nobody');
?>
--INI--
vrn.enabled=0
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$dir = vrn_fresh_dir(__DIR__ . '/trust_owner.rules');
exec('cp -a ' . escapeshellarg(vrn_rules_dir()) . '/. ' . escapeshellarg($dir) . ' && chown -R nobody ' . escapeshellarg($dir));
chmod($dir, 0755);
$run = function (string $name, array $ini, string $prefix = '') use ($dir) {
    [$rc, $out, $err] = vrn_exec($prefix . vrn_php_cmd($ini + ['vrn.data_dir' => $dir, 'display_errors' => 'stderr',
                                 'log_errors' => 1, 'error_log' => '']) . ' upload.php', VRN_WWW);
    foreach (glob(VRN_WWW . '/uploads/{shell,shell2,notes}.*', GLOB_BRACE) as $f) unlink($f);
    $lines = preg_grep('/inspection off/', explode("\n", $err));
    echo "$name: exit $rc, ", preg_match('/^file_put_contents: \d+/m', $out) ? 'uninspected' : 'inspected', ", ",
         count($lines), " line\n";
    foreach ($lines as $l) echo "  ", preg_replace('/^.*?vrn: (time=\S+ )?/', '', str_replace($dir, 'DIR', $l)), "\n";
};
$run('owned by nobody', []);
$run('owned by nobody, vrn.rules_owner=nobody', ['vrn.rules_owner' => 'nobody']);
// The worker runs as nobody: it may write into uploads.
chmod(VRN_WWW . '/uploads', 0777);
chmod(VRN_WWW . '/data', 0777);
$run('a worker running as nobody, vrn.rules_owner=nobody', ['vrn.rules_owner' => 'nobody'],
     'setpriv --reuid=nobody --regid=nogroup --clear-groups ');
chmod(VRN_WWW . '/uploads', 0755);
chmod(VRN_WWW . '/data', 0755);
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/trust_owner.rules')); ?>
--EXPECTF--
owned by nobody: exit 0, uninspected, 1 line
  %Srules file DIR is not owned by root or vrn.rules_owner (owner nobody%S
owned by nobody, vrn.rules_owner=nobody: exit 0, inspected, 0 line
a worker running as nobody, vrn.rules_owner=nobody: exit 0, uninspected, 1 line
  %Scan be changed by the user PHP runs as (owner nobody%S
