--TEST--
Each file parameter is the path the kernel reaches: links on the way, "..", missing parts, /proc/self/fd, final links kept or followed
--FILE--
<?php
require __DIR__ . '/vrn.inc';
// Rules of its own, in log mode: every path a file_exists, is_link, fopen or
// fwrite is handed (and every open at the stream layer) gives a line with its
// subject, compared here with the path expected.
$tmp = sys_get_temp_dir() . '/vrn-paths-' . getmypid();
@mkdir($tmp, 0755);
$rules = "$tmp/rules";
file_put_contents("$tmp/rules.yaml", <<<'YAML'
sig: 1
signatures:
  - name: any_path
    regex: '^/'
functions:
  - name: file_exists
    scan: [param0]
  - name: is_link
    scan: [param0]
  - name: fopen
    scan: [param0]
  - name: stream_open
    scan: [param0]
  - name: fwrite
    scan: [param0]
rules:
  - {id: 9001, function: file_exists, when: [any_path]}
  - {id: 9002, function: is_link, when: [any_path]}
  - {id: 9003, function: fopen, when: [any_path]}
  - {id: 9004, function: stream_open, when: [any_path]}
  - {id: 9005, function: fwrite, when: [any_path]}
YAML);
exec(escapeshellarg(getenv('VRN_TEST_RULEC')) . " --data-dir $rules $tmp/rules.yaml 2>&1", $out, $rc);
if ($rc !== 0) { echo implode("\n", $out), "\n"; exit(1); }

// The child makes each call and prints "FUNC EXPECTED" for each line it
// should give, in order.
file_put_contents("$tmp/child.php", <<<'PHP'
<?php
$t = realpath($argv[1]) . '/site';
mkdir("$t/d/sub", 0755, true);
file_put_contents("$t/d/f.txt", 'x');
symlink("$t/d", "$t/lnk");
symlink("$t/d/sub", "$t/lnk2");
symlink("$t/d/f.txt", "$t/flink");
symlink("$t/d/new.txt", "$t/dangle");
$pid = getmypid();
function fe($p, $want) { file_exists($p); echo "file_exists $want\n"; }
fe("$t/d/f.txt", "$t/d/f.txt");
fe("$t/d/../d/./f.txt", "$t/d/f.txt");
fe("$t//d//f.txt/", "$t/d/f.txt");
fe("$t/lnk/f.txt", "$t/d/f.txt");
fe("$t/lnk2/..", "$t/d");                 // ".." after a link: from where it leads
fe("$t/lnk2/../f.txt", "$t/d/f.txt");
fe("$t/flink", "$t/d/f.txt");             // a final link followed
fe("$t/d/missing", "$t/d/missing");
fe("$t/lnk/missing", "$t/d/missing");
fe("$t/lnk/nodir/../x", "$t/d/x");        // a missing part: the rest taken by its text
fe("$t/d/nodir/../f.txt", "$t/d/f.txt");
fe("$t/d/f.txt/x", "$t/d/f.txt/x");
fe("$t/dangle", "$t/dangle");
chdir("$t/lnk");
fe("f.txt", "$t/d/f.txt");
fe("../lnk/sub", "$t/d/sub");
$dir = opendir("$t/d");
foreach (scandir('/proc/self/fd') as $n)
  if (is_numeric($n) && @readlink("/proc/self/fd/$n") === "$t/d") $fd = $n;
fe("/proc/self/fd/$fd/f.txt", "$t/d/f.txt");
fe("/dev/fd/$fd/sub/..", "$t/d");
$h = fopen("$t/d/gone.txt", 'w');
echo "fopen $t/d/gone.txt\nstream_open $t/d/gone.txt\n";
unlink("$t/d/gone.txt");
foreach (scandir('/proc/self/fd') as $n)
  if (is_numeric($n) && str_starts_with((string)@readlink("/proc/self/fd/$n"), "$t/d/gone.txt")) $gone = $n;
fe("/proc/self/fd/$gone", "/proc/$pid/fd/$gone"); // a deleted file has no path: its link's own
function il($p, $want) { is_link($p); echo "is_link $want\n"; }
il("$t/flink", "$t/flink");               // a final link kept
il("$t/lnk/", "$t/lnk");
il("$t/lnk2/..", "$t/d");
il("$t/lnk/sub", "$t/d/sub");
il("$t/d/nodir/x", "$t/d/nodir/x");
// A write open through a link to a file not there yet: the hook sees the
// link's name, the open the file it creates.
fclose(fopen("$t/dangle", 'w'));
echo "fopen $t/dangle\nstream_open $t/d/new.txt\n";
// A stream opened for writing is named by its file.
$h = fopen("$t/lnk/w.txt", 'w');
fwrite($h, 'x');
fclose($h);
echo "fopen $t/d/w.txt\nstream_open $t/d/w.txt\nfwrite $t/d/w.txt\n";
// Judged anew at every call: a directory replaced by a link between calls.
fe("$t/pics/a.php", "$t/pics/a.php");
symlink("$t/d", "$t/pics");
fclose(fopen("$t/pics/a.php", 'w'));
echo "fopen $t/d/a.php\nstream_open $t/d/a.php\n";
PHP);
$log = "$tmp/php.log";
exec(vrn_php_cmd(['vrn.data_dir' => $rules, 'vrn.action' => 'log', 'error_log' => $log,
                  'display_errors' => 0]) . " $tmp/child.php $tmp 2>&1", $lines, $rc);
$out = implode("\n", $lines);
$want = array_values(array_filter(explode("\n", $out), fn($l) => preg_match('/^\w+ \//', $l)));
$got = [];
foreach (vrn_log_lines($log) as $l)
  if (preg_match('/ func=(\w+) .* subject="([^"]*)"/', $l, $m)) $got[] = "$m[1] $m[2]";
// The child's own script include and its reads of /proc/self/fd are not
// among the calls compared: only the lines the child announced, in order.
$i = 0;
$bad = 0;
foreach ($want as $w) {
  while ($i < count($got) && $got[$i] !== $w && !str_starts_with($got[$i], strtok($w, ' ') . ' ')) $i++;
  $g = $got[$i++] ?? '(none)';
  if ($g !== $w) { $bad++; echo "want $w\n got  $g\n"; }
}
echo "rc $rc, ", count($want), " paths compared, $bad differ\n";
exec('rm -rf ' . escapeshellarg($tmp));
?>
--EXPECTF--
rc 0, %d paths compared, 0 differ
