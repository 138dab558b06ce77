--TEST--
Hooked calls with every argument type behave as without the extension, also in strict mode
--FILE--
<?php
require __DIR__ . '/vrn.inc';
// Rules that inspect every hooked function and never match.
$data = __DIR__ . '/same.rules';
vrn_compile(__DIR__ . '/same/rules.yaml', $data);
$strict = __DIR__ . '/same.strict.php';
file_put_contents($strict, preg_replace('/^<\?php/', '<?php declare(strict_types=1);', file_get_contents(__DIR__ . '/same/calls.php')));
$run = function (bool $ext, string $script) use ($data) {
    $box = vrn_fresh_dir(__DIR__ . '/same.box');
    [, $out] = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $data], $ext) . ' ' . escapeshellarg($script) . ' ' . escapeshellarg($box));
    exec('rm -rf ' . escapeshellarg($box));
    return $out;
};
foreach (['plain' => [__DIR__ . '/same/calls.php', 600], 'strict' => [$strict, 500]] as $name => [$script, $min]) {
    $off = $run(false, $script);
    $on = $run(true, $script);
    $n = substr_count($on, "\n");
    echo "$name: ", $n > $min ? "more than $min lines" : "$n lines", ", ",
         $on === $off ? 'the same' : "differs:\n$on\nwithout:\n$off", "\n";
}
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/same.rules') . ' ' . escapeshellarg(__DIR__ . '/same.box')
           . ' ' . escapeshellarg(__DIR__ . '/same.strict.php')); ?>
--EXPECT--
plain: more than 600 lines, the same
strict: more than 500 lines, the same
