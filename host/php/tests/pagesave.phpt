--TEST--
Stream layer: a page save refused after fopen 'w' leaves the old page; 'w' otherwise as without the extension
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$data = __DIR__ . '/pagesave.rules';
vrn_compile(__DIR__ . '/streams.yaml', $data);
$run = function (bool $ext) use ($data) {
    $scratch = vrn_fresh_dir(__DIR__ . '/pagesave.d');
    $r = vrn_exec(vrn_php_cmd(['vrn.data_dir' => $data, 'display_errors' => 'stderr', 'log_errors' => 0], $ext, vrn_dom())
                  . ' ' . escapeshellarg(VRN_WWW . '/pagesave.php') . ' ' . escapeshellarg($scratch));
    exec('rm -rf ' . escapeshellarg($scratch));
    return $r;
};
[$rc_off, $out_off] = $run(false);
[$rc, $out] = $run(true);
echo "exit: $rc\n";
echo $out;
// What 'w' does otherwise, and the clean save: the same lines without the extension.
$w = fn($o) => array_values(preg_grep('/^(w|clean)/', explode("\n", $o)));
echo "'w' lines: ", count(preg_grep('/^w/', explode("\n", $out))),
     $w($out) === $w($out_off) ? ', as without the extension' : "\n" . implode("\n", $w($out)) . "\nwithout:\n" . implode("\n", $w($out_off)), "\n";
?>
--CLEAN--
<?php exec('rm -rf ' . escapeshellarg(__DIR__ . '/pagesave.rules') . ' ' . escapeshellarg(__DIR__ . '/pagesave.d')); ?>
--EXPECT--
exit: 0
page with the marker: refused, on disk '====== Start ======
The old text of the page.
'
clean page: saved, on disk 'the new text'
SplFileObject page with the marker: refused, on disk '====== Start ======
The old text of the page.
'
w then close: saved, on disk ''
w+ read: '', size 0
w stat: 0, mode w
refused then allowed write: saved, on disk 'second'
refused write then a read: refused, on disk '====== Start ======
The old text of the page.
'
w seek write: '' . "\0" . '' . "\0" . '' . "\0" . '' . "\0" . 'x'
w then filesize: 0
w then another open: 'other handle'
w then its descriptor: 'descriptor'
'w' lines: 7, as without the extension
