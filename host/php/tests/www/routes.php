<?php
// Each way of writing the same call: "NAME: refused" when the host refused
// it (its warning), "allowed" otherwise. Every route comes with its plain
// form (NAME.plain) as the control, and harmless calls stay allowed.
$www = __DIR__;
$up = "$www/uploads";
$dat = "$www/data";
$shell = '<?php /* VRN-TEST-SHELL-7f3a */ eval($_GET[1]);';

class S { function __construct(public string $s) {} function __toString(): string { return $this->s; } }
class Thrower { function __toString(): string { throw new RuntimeException("no text"); } }

$refused = false;
set_error_handler(function ($no, $msg) use (&$refused) {
  if (str_contains($msg, 'Call refused by rule')) $refused = true;
  return true;
});
function clean() {
  global $up, $dat, $www;
  chdir($www);
  foreach (array_merge(glob("$up/*"), glob("$dat/*")) as $f) {
    if (in_array(basename($f), ['evil.php', 'shell.php', 'inc.txt'])) continue;
    is_dir($f) && !is_link($f) ? @rmdir($f) : @unlink($f);
  }
  @unlink("$www/pics");
}
function t($name, $fn) {
  global $refused;
  $refused = false;
  clean();
  $inc = get_include_path();
  try {
    $fn();
    $r = $refused ? 'refused' : 'allowed';
  } catch (Throwable $e) {
    $r = ($refused ? 'refused' : 'allowed') . ' ' . get_class($e) . ': ' . $e->getMessage();
  }
  echo "$name: $r\n";
  set_include_path($inc);
  clean();
}
function fd_of($dir) {
  foreach (scandir('/proc/self/fd') as $n)
    if (is_numeric($n) && @readlink("/proc/self/fd/$n") === $dir) return $n;
  return -1;
}

// Objects where PHP takes a string.
t('obj.fopen.plain', fn() => fopen("$up/a.php", 'w'));
t('obj.fopen', fn() => fopen(new S("$up/a.php"), 'w'));
t('obj.splfileinfo', fn() => fopen(new SplFileInfo("$up/a.php"), 'w'));
t('obj.content.plain', fn() => file_put_contents("$dat/x.txt", $shell));
t('obj.content', fn() => file_put_contents("$dat/x.txt", new S($shell)));
t('obj.content.array', fn() => file_put_contents("$dat/x.txt", ['a', new S($shell)]));
t('obj.system.plain', fn() => system('true curl x'));
t('obj.system', fn() => system(new S('true curl x')));
t('obj.throws', fn() => fopen(new Thrower(), 'w'));
t('obj.harmless', fn() => file_put_contents(new S("$dat/ok.txt"), new S('plain text')));

// Arrays, joined as the function uses them.
t('arr.proc_open.plain', fn() => proc_open('true curl x', [], $p));
t('arr.proc_open', fn() => proc_open(['true', 'curl', 'x'], [], $p));
t('arr.proc_open.obj', fn() => proc_open(['true', new S('curl'), 'x'], [], $p));
t('arr.proc_open.harmless', fn() => proc_close(proc_open(['true', 'x'], [], $p)));
t('arr.vfprintf.plain', fn() => vfprintf(fopen("$dat/v.txt", 'w'), $shell, []));
t('arr.vfprintf', fn() => vfprintf(fopen("$dat/v.txt", 'w'), '%s', [$shell]));
t('arr.vfprintf.split', fn() => vfprintf(fopen("$dat/v.txt", 'w'), 'VRN-TEST-%s-7f3a', ['SHELL']));
t('arr.fprintf', fn() => fprintf(fopen("$dat/v.txt", 'w'), '%s%s', 'VRN-TEST-', new S('SHELL-7f3a')));
t('arr.fprintf.inner', fn() => fprintf(fopen("$dat/v.txt", 'w'), '%s', new class {
  function __toString(): string { file_put_contents($GLOBALS['up'] . '/in.php', 'x'); return 'x'; } }));
t('arr.fputcsv', fn() => fputcsv(fopen("$dat/v.csv", 'w'), ['a', $shell]));
t('arr.fputcsv.obj', fn() => fputcsv(fopen("$dat/v.csv", 'w'), [new S($shell)]));
t('arr.fputcsv.harmless', fn() => fputcsv(fopen("$dat/v.csv", 'w'), ['a', 'b c']));
foreach (['sh' => ['/bin/sh', ['-c', 'true curl x']], 'args' => ['/bin/true', ['curl', 'x']],
          'obj' => ['/bin/true', [new S('curl'), 'x']]] as $k => [$prog, $args]) {
  // In a child: an allowed exec replaces the process.
  $flag = "$dat/exec-$k";
  @unlink($flag);
  $pid = pcntl_fork();
  if ($pid === 0) {
    $refused = false;
    @pcntl_exec($prog, $args);
    file_put_contents($flag, $refused ? 'refused' : 'failed');
    exit(0);
  }
  pcntl_waitpid($pid, $st);
  echo "arr.pcntl_exec.$k: ", file_exists($flag) ? file_get_contents($flag) : 'allowed', "\n";
  @unlink($flag);
}

// Numbers as PHP converts them: ports.
foreach (['plain' => 25, 'float' => 25.0, 'string' => '25', 'space' => ' 25'] as $k => $port) {
  $errno = -1;
  $refused = false;
  @fsockopen('127.0.0.1', $port, $errno, $errstr, 1);
  echo "num.fsockopen.$k: ", $refused ? 'refused' : 'allowed', "\n";
}

// Paths as written.
t('path.plain', fn() => fopen("$up/b.php", 'w'));
t('path.chdir', function () use ($up) { chdir($up); fopen('b.php', 'w'); });
t('path.rename.plain', function () use ($up) { touch("$up/x.txt"); rename("$up/x.txt", "$up/c.php"); });
t('path.rename.chdir', function () use ($up) { touch("$up/x.txt"); chdir($up); rename('x.txt', 'c.php'); });
t('path.copy.relative', function () use ($up, $dat) { touch("$dat/x.txt"); copy("data/x.txt", "pics/../uploads/c.php"); });
t('path.symlink', function () use ($www) { symlink('uploads', "$www/pics"); fopen("$www/pics/d.php", 'w'); });
t('path.proc_fd', function () use ($up) { $d = opendir($up); fopen('/proc/self/fd/' . fd_of($up) . '/e.php', 'w'); });
t('path.dev_fd', function () use ($up) { $d = opendir($up); fopen('/dev/fd/' . fd_of($up) . '/e.php', 'w'); });
t('path.dot', fn() => fopen("$up/./a.php", 'w'));
t('path.slashes', fn() => fopen("$up//a.php", 'w'));
t('path.dotdot', fn() => fopen("$www/data/../uploads/a.php", 'w'));
t('path.relative', fn() => fopen("uploads/a.php", 'w'));
t('path.file_scheme', fn() => fopen("file://$up/a.php", 'w'));
t('path.filter', fn() => fopen("php://filter/write=string.rot13/resource=$up/a.php", 'w'));
t('path.zlib', fn() => fopen("compress.zlib://$up/a.php", 'w'));
t('path.include_path', function () use ($up, $dat) { set_include_path($up); chdir($dat); fopen('evil.php', 'a', true); });
t('path.swapped', function () use ($www) {
  // A directory resolved once, then replaced by a link to uploads behind
  // PHP's back: judged by what the kernel follows now.
  mkdir("$www/pics");
  realpath("$www/pics");
  exec("rmdir $www/pics && ln -s uploads $www/pics");
  fopen("$www/pics/d.php", 'w');
});
t('path.harmless', fn() => fopen("$up/a.txt", 'w'));
t('path.harmless.dir', fn() => fopen("$www/data/a.php", 'w'));

// Includes by other routes (uploads/inc.txt and uploads/shell.php are put
// there by the test).
function ti($name, $fn) {
  global $refused, $www;
  $refused = false;
  $old = get_include_path();
  try { $fn(); } catch (Throwable $e) {}
  set_include_path($old);
  chdir($www);
  echo "$name: ", $refused ? 'refused' : 'allowed', "\n";
}
ti('inc.plain', fn() => include "$up/inc.txt");
ti('inc.include_path', function () use ($up) { set_include_path($up); include 'inc.txt'; });
ti('inc.chdir', function () use ($up) { chdir($up); include 'inc.txt'; });
ti('inc.spl_autoload', function () use ($up) {
  set_include_path($up);
  spl_autoload_register();
  new Shell();
});
ti('inc.harmless', fn() => include "$www/lib/helper.php");
