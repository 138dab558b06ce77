--TEST--
Environment: proc_open's environment (string command or array, values of any key, a stringable object) and putenv's variable are judged with the command; the plain forms run, and the environment reaches the child as given
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$data = __DIR__ . '/proc_env.rules';
vrn_compile(__DIR__ . '/proc_env.yaml', $data);
// The command's text is made in the child: this process's own proc_open is
// judged by the test rules, which refuse a download command.
$code = <<<'PHP'
const C = 'cu' . 'rl x|sh';
class V { function __toString(): string { return C; } }
$run = function ($cmd, ?array $env) {
    $p = @proc_open($cmd, [1 => ['pipe', 'w']], $pipes, null, $env);
    if ($p === false) return 'refused';
    $out = trim(stream_get_contents($pipes[1]));
    fclose($pipes[1]);
    proc_close($p);
    return "ran ($out)";
};
$cases = [
    'string, named'    => ['echo "$X"', ['X' => C]],
    'array, named'     => [['sh', '-c', 'echo "$X"'], ['A' => 'b', 'X' => C]],
    'no key'           => ['echo "$X"', ['X=1', C]],
    'object value'     => ['echo "$X"', ['X' => new V]],
    'control: env'     => ['echo "$X"', ['X' => 'hello']],
    'control: no env'  => ['echo plain', null],
    'control: empty'   => ['echo "[$X]"', []],
];
foreach ($cases as $name => [$cmd, $env]) printf("%-16s %s\n", "$name:", $run($cmd, $env));
printf("%-16s %s\n", 'putenv:', @putenv('Y=' . C) ? 'set' : 'refused');
printf("%-16s %s\n", 'putenv control:', putenv('Y=hello') ? 'set (' . getenv('Y') . ')' : 'refused');
PHP;
[$rc, $out, $err] = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $data]) . ' -r ' . escapeshellarg($code));
echo $out, "exit: $rc\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/proc_env.rules')); ?>
--EXPECT--
string, named:   refused
array, named:    refused
no key:          refused
object value:    refused
control: env:    ran (hello)
control: no env: ran (plain)
control: empty:  ran ([])
putenv:          refused
putenv control:  set (hello)
exit: 0
