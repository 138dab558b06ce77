<?php
// A wiki page save: the page file opened with 'w' and the new text written
// with fwrite, as a wiki's file-save helper does. A text that a content rule
// refuses must leave the old page as it was. Argument 1: a scratch directory.
$dir = $argv[1];
// The pages lie under an uploads directory, which the stream-layer rule names.
@mkdir("$dir/uploads/pages", 0777, true);
$shell = 'VRN-TEST-' . 'SHELL-7f3a';
function save_page($file, $content) {
  $fh = @fopen($file, 'wb');
  if (!$fh) return false;
  $ok = @fwrite($fh, $content);
  fclose($fh);
  return $ok !== false;
}
function show($name, $file, $r) {
  clearstatcache();
  echo "$name: ", $r ? 'saved' : 'refused', ", on disk ", var_export(file_get_contents($file), true), "\n";
}
$page = "$dir/uploads/pages/start.txt";
$old = "====== Start ======\nThe old text of the page.\n";
file_put_contents($page, $old);
show('page with the marker', $page, save_page($page, "new text mentioning $shell"));
show('clean page', $page, save_page($page, "the new text"));
// The same save through SplFileObject (judged at the stream layer only).
file_put_contents($page, $old);
$r = true;
try { $f = new SplFileObject($page, 'w'); $r = @$f->fwrite("x $shell") > 0; $f = null; } catch (Throwable $e) { $r = false; }
show('SplFileObject page with the marker', $page, $r);

// What 'w' means is unchanged: emptied at close without a write, at the
// first read, seek or stat, and a refused write followed by an allowed one
// leaves only the allowed one.
file_put_contents($page, $old);
fclose(fopen($page, 'w'));
show('w then close', $page, true);
file_put_contents($page, $old);
$f = fopen($page, 'w+');
echo "w+ read: ", var_export(fread($f, 100), true), ", size ", fstat($f)['size'], "\n";
fclose($f);
file_put_contents($page, $old);
$f = fopen($page, 'w');
echo "w stat: ", fstat($f)['size'], ", mode ", stream_get_meta_data($f)['mode'], "\n";
fclose($f);
file_put_contents($page, $old);
$f = fopen($page, 'w');
@fwrite($f, $shell);
fwrite($f, "second");
fclose($f);
show('refused then allowed write', $page, true);
file_put_contents($page, $old);
$f = fopen($page, 'w+');
@fwrite($f, $shell);
rewind($f);
fread($f, 100);
fclose($f);
show('refused write then a read', $page, false);
file_put_contents($page, $old);
$f = fopen($page, 'w');
fseek($f, 4);
fwrite($f, "x");
fclose($f);
echo "w seek write: ", var_export(file_get_contents($page), true), "\n";
// Seen through other handles, the file is as `w` left it: emptied at the
// open for a stat and for another open, which then writes what it writes.
file_put_contents($page, $old);
$f = fopen($page, 'w');
clearstatcache();
echo "w then filesize: ", filesize($page), "\n";
fclose($f);
file_put_contents($page, $old);
$f = fopen($page, 'w');
file_put_contents($page, 'other handle');
fclose($f);
echo "w then another open: ", var_export(file_get_contents($page), true), "\n";
file_put_contents($page, $old);
$f = fopen($page, 'w');
foreach (scandir('/proc/self/fd') as $n) {
  if (@readlink("/proc/self/fd/$n") === realpath($page)) $fd = $n;
}
file_put_contents("php://fd/$fd", 'descriptor');
fclose($f);
echo "w then its descriptor: ", var_export(file_get_contents($page), true), "\n";
