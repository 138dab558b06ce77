<?php
// A page's file work: a small file written (fopen 'w', fwrite of 1 KB,
// fclose), read back (fopen, fread, fclose) and a small file included, in
// every round; with `opens`, only an open for reading and its close of the
// small file to include. Prints the loop's wall time and processor time
// (user + system) in nanoseconds.
//   php writes.php DIR ROUNDS [opens]
$dir = $argv[1];
$rounds = (int)$argv[2];
$opens = ($argv[3] ?? '') === 'opens';
$out = "$dir/out.txt";
$inc = "$dir/small_inc.php";
$text = str_repeat("a line of the page's text, nothing to find in it\n", 21);
$sum = 0;
function cpu_ns() { $u = getrusage(); return ($u['ru_utime.tv_sec'] + $u['ru_stime.tv_sec']) * 1e9 + ($u['ru_utime.tv_usec'] + $u['ru_stime.tv_usec']) * 1e3; }
$c0 = cpu_ns();
$t0 = hrtime(true);
for ($i = 0; $opens && $i < $rounds; $i++) {
    $h = fopen($inc, 'r');
    $sum += fclose($h) ? 1 : 0;
}
for ($i = 0; !$opens && $i < $rounds; $i++) {
    $h = fopen($out, 'w');
    $sum += fwrite($h, $text);
    fclose($h);
    $h = fopen($out, 'r');
    $sum += strlen(fread($h, 2048));
    fclose($h);
    $sum += include $inc;
}
$t1 = hrtime(true);
$c1 = cpu_ns();
printf("%d %d %d\n", $t1 - $t0, $c1 - $c0, $sum);
