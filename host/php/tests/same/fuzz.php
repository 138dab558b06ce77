<?php
// Random calls of hooked functions with random argument types and values,
// in the directory argv[1], for argv[2] calls from seed argv[3]. Command
// functions are refused by the fuzz rules, so nothing random is run.
[$_, $box, $count, $seed] = $argv + [null, null, 300, 1];
mt_srand((int)$seed);
chdir($box);
@mkdir("$box/sub");
class S { function __construct(public string $s) {} function __toString(): string { return $this->s; } }
class Thrower { function __toString(): string { throw new RuntimeException("no"); } }
set_error_handler(fn() => true);
$dir = opendir($box);
function pick(array $a) { return $a[mt_rand(0, count($a) - 1)]; }
function rpath() {
  global $box;
  $name = pick(['a.txt', 'b.php', 'sub/c', 'sub/../d.txt', './e', 'sub//f.phtml', '', 'x' . "\0" . 'y']);
  return pick(['', "$box/", "file://$box/", "php://filter/read=string.rot13/resource=$box/",
               "compress.zlib://$box/", "glob://$box/", "/proc/self/fd/" . mt_rand(0, 9) . "/", 'data:']) . $name;
}
function rval($depth = 0) {
  $k = mt_rand(0, $depth > 1 ? 9 : 11);
  switch ($k) {
    case 0: return rpath();
    case 1: return new S(rpath());
    case 2: return new Thrower();
    case 3: return new stdClass();
    case 4: return mt_rand(-5, 70000);
    case 5: return mt_rand() / 7.0;
    case 6: return null;
    case 7: return (bool)mt_rand(0, 1);
    case 8: return str_repeat(pick(['%s', '%d', 'VRN', '<?php ', ' ', "\n", '"']), mt_rand(0, 40));
    case 9: return @fopen($GLOBALS['box'] . '/a.txt', pick(['r', 'a', 'w']));
    default: $a = []; for ($i = mt_rand(0, 4); $i > 0; $i--) $a[] = rval($depth + 1); return $a;
  }
}
$fns = ['fopen', 'file_put_contents', 'fwrite', 'fputs', 'fputcsv', 'fprintf', 'vfprintf', 'copy',
        'rename', 'unlink', 'mkdir', 'touch', 'chmod', 'file_exists', 'realpath', 'symlink',
        'fsockopen', 'proc_open', 'system', 'pcntl_exec', 'file_get_contents', 'is_file', 'readlink'];
for ($i = 0; $i < $count; $i++) {
  $fn = pick($fns);
  $args = [];
  for ($n = mt_rand(0, 5); $n > 0; $n--) $args[] = rval();
  if ($fn === 'fsockopen' && isset($args[1])) $args[0] = '127.0.0.1';
  if ($fn === 'fsockopen' && count($args) > 4) $args[4] = 0.1;
  try {
    $r = $fn(...$args);
    if (is_resource($r) && get_resource_type($r) === 'process') proc_close($r);
  } catch (Throwable $e) {
  }
}
echo "fuzz: $count calls\n";
