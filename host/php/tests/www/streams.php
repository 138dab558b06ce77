<?php
// Every route to a local file open or write that the function hooks alone do
// not see, each with its plain form as the control. One line per case: an
// open says whether the file was created, a write whether its text reached
// the disk. Runs in a scratch directory given as argument 1.
$dir = $argv[1];
@mkdir("$dir/uploads", 0777, true);
@mkdir("$dir/data", 0777, true);
chdir($dir);
$shell = 'VRN-TEST-' . 'SHELL-7f3a';
$clean = 'just a text';

// Runs the case and tells what reached the disk at $file (then removes it).
function report($name, callable $f, $file, $text = null) {
  try { @$f(); } catch (Throwable $e) { }
  gc_collect_cycles(); // closes what the case left open
  clearstatcache();
  if (!file_exists($file)) $r = 'no file';
  elseif ($text === null) $r = 'created';
  else $r = str_contains(file_get_contents($file), $text) ? 'written' : 'kept off';
  echo "$name: $r\n";
  @unlink($file);
}

// The descriptor number of an open file, from /proc/self/fd.
function fd_of($path) {
  foreach (scandir('/proc/self/fd') as $n) {
    if (@readlink("/proc/self/fd/$n") === realpath($path)) return $n;
  }
  return 'none';
}
$long = fn($t) => str_repeat('A', 8190) . $t . str_repeat('B', 5000); // cut by 8 KB copies
$writes = [
  'SplFileObject fwrite' => fn($p, $t) => (new SplFileObject($p, 'w'))->fwrite($t),
  'SplFileObject fputcsv' => fn($p, $t) => (new SplFileObject($p, 'w'))->fputcsv([$t, 'x']),
  'fputcsv' => fn($p, $t) => fputcsv(fopen($p, 'w'), ['x', $t]),
  'vfprintf' => fn($p, $t) => vfprintf(fopen($p, 'w'), '%s', [$t]),
  'stream as data' => fn($p, $t) => file_put_contents($p, fopen('data://text/plain;base64,' . base64_encode($t), 'r')),
  'copy from data:' => fn($p, $t) => copy('data://text/plain;base64,' . base64_encode($t), $p),
  'stream_copy_to_stream' => function ($p, $t) use ($long) {
    $src = fopen('php://memory', 'w+');
    fputs($src, $long($t));
    rewind($src);
    return stream_copy_to_stream($src, fopen($p, 'w'));
  },
  'copy of a file' => function ($p, $t) use ($long) {
    file_put_contents('data/src.txt', $long($t));
    return copy('data/src.txt', $p);
  },
  'descriptor of an allowed open' => function ($p, $t) {
    $f = fopen($p, 'w');
    return file_put_contents('php://fd/' . fd_of($p), $t);
  },
  'filter decoding' => fn($p, $t) => file_put_contents("php://filter/write=convert.base64-decode/resource=$p", base64_encode($t)),
  'gzwrite' => fn($p, $t) => gzwrite(gzopen($p, 'w0'), $t),
  'compress.zlib:// in pieces' => function ($p, $t) {
    $h = fopen("compress.zlib://$p", 'w0');
    foreach (str_split($t, 5) as $piece) fwrite($h, $piece);
  },
  'appends in pieces' => function ($p, $t) {
    foreach (str_split($t, 5) as $piece) file_put_contents($p, $piece, FILE_APPEND);
  },
];
foreach ($writes as $name => $f) {
  report($name, fn() => $f('uploads/w.txt', $shell), 'uploads/w.txt', $shell);
  report("$name (control)", fn() => $f('uploads/w.txt', $clean), 'uploads/w.txt', $clean);
}
report('SplFileObject open', fn() => new SplFileObject('uploads/o.php', 'w'), 'uploads/o.php');
report('SplFileObject open (control)', fn() => new SplFileObject('uploads/o.txt', 'w'), 'uploads/o.txt');
report('error_log setting', fn() => ini_set('error_log', 'uploads/l.php') !== false && error_log('x'), 'uploads/l.php');
report('error_log setting (control)', fn() => ini_set('error_log', 'uploads/l.txt') !== false && error_log('x'), 'uploads/l.txt');
ini_restore('error_log');

// Paths as written: each names uploads/h.php; the control names a text file.
@symlink("$dir/uploads", "$dir/pics");
@symlink("$dir/uploads/h.php", "$dir/dangling.txt");
$d = opendir("$dir/uploads");
$fdDir = 'none';
foreach (scandir('/proc/self/fd') as $n) {
  if (@readlink("/proc/self/fd/$n") === realpath("$dir/uploads")) $fdDir = "/proc/self/fd/$n";
}
$spellings = [
  'dot' => 'uploads/./h.php', 'double slash' => 'uploads//h.php', 'dot dot' => 'data/../uploads/h.php',
  'file url' => "file://$dir/uploads/h.php", 'link to the directory' => 'pics/h.php',
  'dangling link' => 'dangling.txt', 'descriptor' => "$fdDir/h.php",
];
foreach ($spellings as $name => $p) report("path $name", fn() => fopen($p, 'w'), 'uploads/h.php');
report('path after chdir', function () { chdir('uploads'); try { fopen('h.php', 'w'); } finally { chdir('..'); } }, 'uploads/h.php');
report('path (control)', fn() => fopen('pics/h.txt', 'w'), 'uploads/h.txt');
closedir($d);
file_put_contents('data/r.php', '<?php');
rename('data/r.php', 'uploads/r.php');
echo "read of a PHP file (control): ", fopen('uploads/r.php', 'r') ? 'opened' : 'refused', "\n";

if (class_exists('DOMDocument')) {
  $doc = new DOMDocument();
  $doc->loadXML("<a>$shell</a>");
  report('DOMDocument save', fn() => $doc->save('uploads/i.xml'), 'uploads/i.xml', $shell);
  report('DOMDocument save open', fn() => $doc->save('uploads/i.php'), 'uploads/i.php');
  $doc->loadXML("<a>$clean</a>");
  report('DOMDocument save (control)', fn() => $doc->save('uploads/i.xml'), 'uploads/i.xml', $clean);
}
