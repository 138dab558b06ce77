<?php
// Calls of the hooked functions with objects, arrays, numbers, null and
// resources as arguments, in the directory given as argv[1]. Prints each
// call's return value, warnings and exception, then the files it left: the
// output must be the same with and without the extension (under rules that
// inspect these functions and never match).
$box = $argv[1];
chdir($box);
class S { function __construct(public string $s) {} function __toString(): string { return $this->s; } }
class Thrower { function __toString(): string { throw new RuntimeException("no text"); } }

function describe($v) {
  if (is_resource($v)) return 'resource(' . get_resource_type($v) . ')';
  if (is_object($v)) return 'object(' . get_class($v) . ')';
  if (is_array($v)) return '[' . implode(',', array_map('describe', $v)) . ']';
  return var_export($v, true);
}
$notes = [];
set_error_handler(function ($no, $msg) use (&$notes) { $notes[] = "$no $msg"; return true; });

$kinds = [
  'obj' => fn() => new S("o.txt"),
  'splinfo' => fn() => new SplFileInfo("i.txt"),
  'thrower' => fn() => new Thrower(),
  'stdclass' => fn() => new stdClass(),
  'array' => fn() => ['a', new S('b'), 3, [4]],
  'int' => fn() => 42,
  'float' => fn() => 25.0,
  'float2' => fn() => 4.5,
  'numstr' => fn() => ' 25',
  'null' => fn() => null,
  'true' => fn() => true,
  'false' => fn() => false,
  'stream' => fn() => fopen("$GLOBALS[box]/src.txt", 'r'),
];
$defaults = [
  'fopen' => ['f.txt', 'w'],
  'file_put_contents' => ['f.txt', 'data'],
  'file_get_contents' => ['src.txt'],
  'fwrite' => [fn() => fopen("$GLOBALS[box]/w.txt", 'a'), 'text', 2],
  'fputs' => [fn() => fopen("$GLOBALS[box]/w.txt", 'a'), 'text'],
  'fputcsv' => [fn() => fopen("$GLOBALS[box]/c.csv", 'a'), ['a b', 'c"d']],
  'fprintf' => [fn() => fopen("$GLOBALS[box]/p.txt", 'a'), '%s-%d', 'x', 7],
  'vfprintf' => [fn() => fopen("$GLOBALS[box]/p.txt", 'a'), '%s-%d', ['x', 7]],
  'copy' => ['src.txt', 'copy.txt'],
  'rename' => ['r1.txt', 'r2.txt'],
  'unlink' => ['gone.txt'],
  'mkdir' => ['dir1'],
  'touch' => ['t.txt'],
  'chmod' => ['src.txt', 0644],
  'file_exists' => ['src.txt'],
  'realpath' => ['./sub/../src.txt'],
  'symlink' => ['src.txt', 'ln.txt'],
  'fsockopen' => ['127.0.0.1', 1, null, null, 0.2],
  'proc_open' => [['true'], [], null],
];
foreach ($defaults as $fn => $args) {
  for ($pos = -1; $pos < count($args); $pos++) {
    foreach ($pos < 0 ? ['default' => null] : $kinds as $kind => $make) {
      file_put_contents("$box/src.txt", "source text\n");
      file_put_contents("$box/r1.txt", "r1");
      file_put_contents("$box/gone.txt", "g");
      $call = [];
      foreach ($args as $i => $a) $call[$i] = $a instanceof Closure ? $a() : $a;
      // Known differences, both when converting a value throws:
      // file_put_contents opens (and empties) its file before converting its
      // data, fprintf writes the rest of its text; with the extension the
      // call stops before anything is written (same exception).
      if ($fn === 'file_put_contents' && $pos === 1 && $kind === 'thrower') continue;
      if (($fn === 'fprintf' || $fn === 'vfprintf') && $pos >= 2 && in_array($kind, ['thrower', 'stdclass'])) continue;
      if ($pos >= 0) $call[$pos] = $make();
      $notes = [];
      $ex = '';
      try {
        if ($fn === 'fsockopen') {
          $r = fsockopen($call[0], $call[1], $errno, $errstr, $call[4]);
        } elseif ($fn === 'proc_open') {
          $r = proc_open($call[0], $call[1], $pipes);
          if (is_resource($r)) proc_close($r);
        } else {
          $r = $fn(...$call);
        }
      } catch (Throwable $e) {
        $r = null;
        $ex = get_class($e) . ': ' . $e->getMessage();
      }
      echo "$fn arg $pos $kind: ", describe($r), $ex !== '' ? " ! $ex" : '', "\n";
      foreach ($notes as $n) echo "  note: $n\n";
      @unlink("$box/ln.txt");
      @rmdir("$box/dir1");
    }
  }
}
clearstatcache();
$files = glob("$box/*");
sort($files);
foreach ($files as $f)
  echo "file ", basename($f), " ", is_dir($f) ? 'dir' : md5_file($f) . ' ' . decoct(fileperms($f) & 0777), "\n";
