<?php
// Many hooked calls: fopen/fread/fclose of a small file, file_exists and
// include of a small file. Prints the loop's wall time and processor time
// (user + system) in nanoseconds.
//   php calls.php DIR ROUNDS [same|distinct]
// distinct: the second file_exists tests a missing path of its own in
// every round.
$dir = $argv[1];
$rounds = (int)$argv[2];
$distinct = ($argv[3] ?? 'same') === 'distinct';
$file = "$dir/small.txt";
$inc = "$dir/small_inc.php";
$missing = "$dir/missing.txt";
$sum = 0;
function cpu_ns() { $u = getrusage(); return ($u['ru_utime.tv_sec'] + $u['ru_stime.tv_sec']) * 1e9 + ($u['ru_utime.tv_usec'] + $u['ru_stime.tv_usec']) * 1e3; }
$c0 = cpu_ns();
$t0 = hrtime(true);
for ($i = 0; $i < $rounds; $i++) {
    $h = fopen($file, 'r');
    $sum += strlen(fread($h, 64));
    fclose($h);
    $sum += file_exists($file) ? 1 : 0;
    $sum += file_exists($distinct ? "$missing.$i" : $missing) ? 1 : 0;
    $sum += include $inc;
}
$t1 = hrtime(true);
$c1 = cpu_ns();
printf("%d %d %d\n", $t1 - $t0, $c1 - $c0, $sum);
