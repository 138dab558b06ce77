--TEST--
rename judged by the content it gives a new name: a shell written under a text name and renamed to a PHP name is refused like the shell written to the PHP name, also through a renamed symbolic link and past 8 MiB; ordinary text renamed to a PHP name, the shell renamed to another text name and a directory renamed are allowed
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$data = __DIR__ . '/moved.rules';
vrn_compile(__DIR__ . '/moved.yaml', $data);
$d = vrn_fresh_dir(__DIR__ . '/moved.d');
$code = <<<'PHP'
chdir($argv[1]);
mkdir('lib');
$shell = '<?php /* VRN-TEST-' . 'SHELL-7f3a */ system($_GET["c"]);';
$pad = str_repeat(' ', 8 * 1024 * 1024);
$put = fn($f, $s) => file_put_contents($f, $s) !== false ? 'written' : 'refused';
$mv = function ($from, $to) {
    $ok = @rename($from, $to);
    $left = is_link($from) || file_exists($from) ? "$from kept" : "$from gone";
    return ($ok ? 'allowed' : 'refused') . ", $left, $to " . (is_link($to) || file_exists($to) ? 'made' : 'absent');
};
echo 'shell put to lib/s.php: ', $put('lib/s.php', $shell), "\n";
echo 'shell put to lib/s.txt: ', $put('lib/s.txt', $shell), "\n";
echo 'lib/s.txt to lib/s.php: ', $mv('lib/s.txt', 'lib/s.php'), "\n";
echo 'lib/s.txt to lib/t.txt: ', $mv('lib/s.txt', 'lib/t.txt'), "\n";
symlink('t.txt', 'lib/l');
echo 'link to it to lib/l.php: ', $mv('lib/l', 'lib/l.php'), "\n";
file_put_contents('lib/o.txt', "ordinary text\n");
echo 'lib/o.txt to lib/o.php: ', $mv('lib/o.txt', 'lib/o.php'), "\n";
file_put_contents('lib/p.txt', $pad . $shell);
echo 'padded shell to lib/p.php: ', $mv('lib/p.txt', 'lib/p.php'), "\n";
file_put_contents('lib/b.txt', $pad . 'x');
echo 'long text to lib/b.php: ', $mv('lib/b.txt', 'lib/b.php'), "\n";
echo 'long text to lib/b.dat: ', $mv('lib/b.txt', 'lib/b.dat'), "\n";
file_put_contents('lib/e.txt', $pad);
echo '8 MiB to lib/e.php: ', $mv('lib/e.txt', 'lib/e.php'), "\n";
mkdir('lib/dir');
echo 'lib/dir to lib/dir.php: ', $mv('lib/dir', 'lib/dir.php'), "\n";
PHP;
[$rc, $out, $err] = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $data, 'display_errors' => 0, 'log_errors' => 0])
                             . ' -r ' . escapeshellarg($code) . ' ' . escapeshellarg($d));
echo $out, "exit: $rc\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/moved.rules') . ' ' . escapeshellarg(__DIR__ . '/moved.d')); ?>
--EXPECT--
shell put to lib/s.php: refused
shell put to lib/s.txt: written
lib/s.txt to lib/s.php: refused, lib/s.txt kept, lib/s.php absent
lib/s.txt to lib/t.txt: allowed, lib/s.txt gone, lib/t.txt made
link to it to lib/l.php: refused, lib/l kept, lib/l.php absent
lib/o.txt to lib/o.php: allowed, lib/o.txt gone, lib/o.php made
padded shell to lib/p.php: refused, lib/p.txt kept, lib/p.php absent
long text to lib/b.php: refused, lib/b.txt kept, lib/b.php absent
long text to lib/b.dat: allowed, lib/b.txt gone, lib/b.dat made
8 MiB to lib/e.php: allowed, lib/e.txt gone, lib/e.php made
lib/dir to lib/dir.php: allowed, lib/dir gone, lib/dir.php made
exit: 0
