<?php
// Hostile call inputs through the host: data and parameters up to a
// megabyte with every byte value, long runs that make the stored patterns
// backtrack, paths at and over the path limit. Prints one line per kind
// and the slowest call; the caller checks the time bound.
$dir = $argv[1];
$slowest = 0.0;
$calls = 0;
function timed(callable $f) {
  global $slowest, $calls;
  $t = microtime(true);
  try { $f(); } catch (\Throwable $e) { }
  $d = microtime(true) - $t;
  if ($d > $slowest) $slowest = $d;
  $calls++;
}
$all = '';
for ($i = 0; $i < 256; $i++) $all .= chr($i);
foreach ([0, 1, 255, 256, 4095, 4096, 4097, 65536, 1 << 20] as $n) {
  $data = substr(str_repeat($all, intdiv($n, 256) + 1), 0, $n);
  timed(fn() => @file_put_contents("$dir/out.bin", $data));
  timed(function () use ($dir, $data) { $f = fopen("$dir/out.bin", 'w'); @fwrite($f, $data); fclose($f); });
  // As a parameter: a path (PHP refuses a NUL in it after the hook saw it)
  // and the mode.
  $path = str_replace("\0", "", $data);
  timed(fn() => @fopen("$dir/$path.php", 'w'));
  timed(fn() => @fopen("$dir/x.txt", $data === '' ? 'r' : substr($data, 0, 64)));
  timed(fn() => @file_put_contents($path, "x"));
}
echo "every byte value: $calls calls\n";
$refused = 0;
foreach ([30, 100, 1000, 100000, 1 << 20] as $n) {
  foreach (['a', 'ab', 'ac'] as $tail) {
    $data = str_repeat('a', $n) . ($tail === 'a' ? '' : substr($tail, 1));
    timed(function () use ($dir, $data, &$refused) { if (@file_put_contents("$dir/run.txt", $data) === false) $refused++; });
    timed(function () use ($dir, $data, &$refused) { $f = fopen("$dir/run.txt", 'w'); if (@fwrite($f, $data) === false) $refused++; fclose($f); });
  }
}
echo "backtracking runs: $refused refused\n";
printf("calls %d, slowest %.3f s\n", $calls, $slowest);
