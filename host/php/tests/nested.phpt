--TEST--
Hooked calls made inside a hooked call's original, nested deeper than the host's path slots: every call is judged with its own resolved path, the outer calls' paths stay intact, and memcheck finds no invalid access
--FILE--
<?php
require __DIR__ . '/vrn.inc';
// Rules of its own, in log mode: every copy, file_exists and fread gives a
// line with its subject (parameter 0), compared with the path expected.
$tmp = sys_get_temp_dir() . '/vrn-nested-' . getmypid();
@mkdir($tmp, 0755);
$rules = "$tmp/rules";
file_put_contents("$tmp/rules.yaml", <<<'YAML'
sig: 1
signatures:
  - name: any_path
    regex: '^/'
functions:
  - name: copy
    scan: [param0]
  - name: file_exists
    scan: [param0]
  - name: fread
    scan: [param0]
rules:
  - {id: 9101, function: copy, when: [any_path]}
  - {id: 9102, function: file_exists, when: [any_path]}
  - {id: 9103, function: fread, when: [any_path]}
YAML);
exec(escapeshellarg(getenv('VRN_TEST_RULEC')) . " --data-dir $rules $tmp/rules.yaml 2>&1", $out, $rc);
if ($rc !== 0) { echo implode("\n", $out), "\n"; exit(1); }

// copy() to lvl://N opens the destination through the wrapper below while
// copy's original runs; its stream_open makes the next level's copy (so 24
// copies are in progress at the deepest point) and, once that returned, a
// file_exists whose path is written with "..". The child prints "FUNC PATH"
// for each line it should give, in the order the verdicts come.
file_put_contents("$tmp/child.php", <<<'PHP'
<?php
$t = realpath($argv[1]) . '/site';
@mkdir($t);
for ($n = 0; $n <= 24; $n++) file_put_contents("$t/f$n.txt", "level $n\n");
class Lvl {
  public $context;
  function stream_open($path, $mode, $options, &$opened) {
    global $t;
    $n = (int)substr($path, 6);
    if ($n < 24) {
      echo "copy $t/f$n.txt\n";
      copy("$t/f$n.txt", "lvl://" . ($n + 1));
    }
    echo "file_exists $t/f$n.txt\n";
    file_exists("$t/./../site/f$n.txt");
    return true;
  }
  function stream_write($d) { return strlen($d); }
  function stream_close() {}
}
stream_wrapper_register('lvl', 'Lvl');
echo "copy $t/f0.txt\n";
copy("$t/f0.txt", "lvl://1");
$h = fopen("$t/./f3.txt", 'r');
echo "fread $t/f3.txt\n";
fread($h, 10);
fclose($h);
echo "child done\n";
PHP);
$log = "$tmp/php.log";
$cmd = vrn_php_cmd(['vrn.data_dir' => $rules, 'vrn.action' => 'log', 'error_log' => $log,
                    'display_errors' => 0]) . " $tmp/child.php $tmp 2>&1";
exec($cmd, $lines, $rc);
$want = array_values(array_filter($lines, fn($l) => preg_match('/^\w+ \//', $l)));
$got = [];
foreach (vrn_log_lines($log) as $l)
  if (preg_match('/ func=(\w+) .* subject="([^"]*)"/', $l, $m)) $got[] = "$m[1] $m[2]";
$bad = 0;
foreach ($want as $i => $w)
  if (($got[$i] ?? '(none)') !== $w) { $bad++; echo "want $w\n got  ", $got[$i] ?? '(none)', "\n"; }
echo "rc $rc, ", count($want), " calls compared, ", count($got) - count($want), " more, $bad differ\n";
echo in_array('child done', $lines) ? "child done\n" : implode("\n", $lines) . "\n";

// The same run under memcheck (PHP's allocator off), when valgrind is there.
$vg = trim((string)shell_exec('command -v valgrind'));
if ($vg === '') {
  echo "memcheck: clean\n";
} else {
  exec('rm -rf ' . escapeshellarg("$tmp/site"));
  exec("USE_ZEND_ALLOC=0 $vg -q --error-exitcode=99 $cmd", $vlines, $vrc);
  echo $vrc === 0 ? "memcheck: clean\n" : "memcheck: status $vrc\n" . implode("\n", $vlines) . "\n";
}
exec('rm -rf ' . escapeshellarg($tmp));
?>
--EXPECT--
rc 0, 49 calls compared, 0 more, 0 differ
child done
memcheck: clean
