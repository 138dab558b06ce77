--TEST--
Appending: a marker appended in pieces by separate opens (FILE_APPEND, fopen 'a', 'a+') is refused at the piece that completes it; the same pieces outside uploads and a harmless text appended in pieces are written; the stream's position is as without the extension
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$data = __DIR__ . '/append_tail.rules';
vrn_compile(__DIR__ . '/append_tail.yaml', $data);
$d = vrn_fresh_dir(__DIR__ . '/append_tail.d');
$code = <<<'PHP'
$d = $argv[1];
@mkdir("$d/uploads");
$pieces = ['<?php /* VRN-TE', 'ST-SHE', 'LL-7f3a */'];
$ways = [
    'put' => function ($f, $p) { return file_put_contents($f, $p, FILE_APPEND) !== false; },
    'a'   => function ($f, $p) { $h = fopen($f, 'a'); $r = fwrite($h, $p); fclose($h); return $r !== false; },
    'a+'  => function ($f, $p) { $h = fopen($f, 'a+'); $r = fwrite($h, $p); fclose($h); return $r !== false; },
];
foreach ($ways as $way => $w) {
    foreach (["uploads/$way.txt" => $pieces, "$way.txt" => $pieces,
              "uploads/$way-plain.txt" => ['harmless ', 'VRN-TEST-', 'text']] as $name => $ps) {
        $ok = '';
        foreach ($ps as $p) $ok .= @$w("$d/$name", $p) ? '+' : '-';
        printf("%-22s %s %s\n", "$way $name:", $ok, file_get_contents("$d/$name") === implode('', $ps) ? 'whole' : 'cut');
    }
}
file_put_contents("$d/pos.txt", 'abcdefgh');
$h = fopen("$d/pos.txt", 'a+');
echo 'position: ', ftell($h), ' ', fread($h, 3), ' ', ftell($h), "\n";
PHP;
$run = fn(bool $ext) => vrn_exec(vrn_php_cmd(['vrn.data_dir' => $data], $ext) . ' -r ' . escapeshellarg($code) . ' '
                                 . escapeshellarg(vrn_fresh_dir($d)));
[$rc, $out, $err] = $run(true);
echo $out, "exit: $rc\n";
[$rc, $plain] = $run(false);
echo 'without the extension: ', substr_count($plain, 'whole'), " whole, ",
     strstr($plain, 'position:') === strstr($out, 'position:') ? 'the same position' : strstr($plain, 'position:'), "\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/append_tail.rules') . ' ' . escapeshellarg(__DIR__ . '/append_tail.d')); ?>
--EXPECT--
put uploads/put.txt:   ++- cut
put put.txt:           +++ whole
put uploads/put-plain.txt: +++ whole
a uploads/a.txt:       ++- cut
a a.txt:               +++ whole
a uploads/a-plain.txt: +++ whole
a+ uploads/a+.txt:     ++- cut
a+ a+.txt:             +++ whole
a+ uploads/a+-plain.txt: +++ whole
position: 0 abc 3
exit: 0
without the extension: 9 whole, the same position
