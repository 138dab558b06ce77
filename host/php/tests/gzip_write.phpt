--TEST--
Gzip streams: bytes written through gzopen or compress.zlib:// (gzwrite, gzputs, fwrite in pieces, file_put_contents) are judged before compression as stream_write of the file; the same writes outside uploads or of harmless text are written, and rules on gzwrite and gzputs judge their own calls
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$data = __DIR__ . '/gzip_write.rules';
vrn_compile(__DIR__ . '/gzip_write.yaml', $data);
$code = <<<'PHP'
$d = $argv[1];
@mkdir("$d/uploads");
$m = 'VRN-TEST-' . 'SHELL-7f3a';
$gz = function (string $f, string $mode, callable $w, array $pieces) {
    $h = $mode === 'gzopen' ? gzopen($f, 'w0') : fopen("compress.zlib://$f", 'w');
    $ok = '';
    foreach ($pieces as $p) $ok .= @$w($h, $p) ? '+' : '-';
    gzclose($h);
    return $ok;
};
$ways = [
    'gzwrite' => ['gzopen', 'gzwrite'],
    'gzputs'  => ['gzopen', 'gzputs'],
    'fwrite'  => ['gzopen', 'fwrite'],
    'zlib' => ['wrapper', 'fwrite'],
];
foreach ($ways as $way => [$mode, $w]) {
    foreach (["uploads/$way.php" => ["<?php /* $m */ ?>"], "uploads/$way-cut.php" => ['<?php /* VRN-TEST-', 'SHELL-7f3a */'],
              "$way.php" => ["<?php /* $m */ ?>"], "uploads/$way-plain.php" => ['<?php /* ok */']] as $name => $ps) {
        $ok = $gz("$d/$name", $mode, $w, $ps);
        printf("%-26s %s %s\n", "$way $name:", $ok,
               str_contains((string)@file_get_contents("compress.zlib://$d/$name"), 'SHELL-7f3a') ? 'marker written' : 'no marker');
    }
}
printf("%-26s %s\n", 'file_put_contents zlib://:', @file_put_contents("compress.zlib://$d/uploads/p.php", $m) === false ? 'refused' : 'written');
$g = 'VRN-TEST-' . 'GZ-5c1e';
foreach (['gzwrite', 'gzputs'] as $f) {
    $h = gzopen("$d/$f.gz", 'w');
    printf("%-26s %s\n", "$f rule:", @$f($h, $g) === false ? 'refused' : 'written');
    gzclose($h);
}
PHP;
$d = vrn_fresh_dir(__DIR__ . '/gzip_write.d');
[$rc, $out, $err] = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $data]) . ' -r ' . escapeshellarg($code) . ' ' . escapeshellarg($d));
echo $out, "exit: $rc\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/gzip_write.rules') . ' ' . escapeshellarg(__DIR__ . '/gzip_write.d')); ?>
--EXPECT--
gzwrite uploads/gzwrite.php: - no marker
gzwrite uploads/gzwrite-cut.php: +- no marker
gzwrite gzwrite.php:       + marker written
gzwrite uploads/gzwrite-plain.php: + no marker
gzputs uploads/gzputs.php: - no marker
gzputs uploads/gzputs-cut.php: +- no marker
gzputs gzputs.php:         + marker written
gzputs uploads/gzputs-plain.php: + no marker
fwrite uploads/fwrite.php: - no marker
fwrite uploads/fwrite-cut.php: +- no marker
fwrite fwrite.php:         + marker written
fwrite uploads/fwrite-plain.php: + no marker
zlib uploads/zlib.php:     - no marker
zlib uploads/zlib-cut.php: +- no marker
zlib zlib.php:             + marker written
zlib uploads/zlib-plain.php: + no marker
file_put_contents zlib://: refused
gzwrite rule:              refused
gzputs rule:               refused
exit: 0
