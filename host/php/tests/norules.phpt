--TEST--
Missing, empty or damaged rules: PHP runs the script uninspected, with one log line that names the reason
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$base = __DIR__ . '/norules';
@mkdir("$base/empty", 0755, true);
@mkdir("$base/cut");
@mkdir("$base/garbage");
copy(vrn_rules_dir() . '/.rules.v2', "$base/cut/.rules.v2");
truncate_to("$base/cut/.rules.v2", 3000);
file_put_contents("$base/garbage/.rules.v2", random_bytes(60000));
function truncate_to($f, $n) { $h = fopen($f, 'r+'); ftruncate($h, $n); fclose($h); }
foreach (['cut', 'garbage', 'empty', 'missing'] as $case) {
    $log = "$base/$case.log";
    [$rc, $out] = vrn_php_run(['vrn.data_dir' => "$base/$case", 'error_log' => $log, 'display_errors' => 0],
                              VRN_WWW . '/upload.php');
    $lines = vrn_log_lines($log);
    echo "$case: exit $rc, ", str_contains($out, 'file_put_contents: false') ? 'inspected' : 'uninspected', "\n";
    foreach ($lines as $l) echo "  ", preg_replace('/ time=\S+/', '', str_replace($base, 'BASE', $l)), "\n";
    foreach (glob(VRN_WWW . '/uploads/{shell,shell2}.php', GLOB_BRACE) as $f) unlink($f);
    @unlink(VRN_WWW . '/uploads/notes.txt');
}
?>
--EXPECTF--
cut: exit 0, uninspected
  vrn: event=load_failed data_dir="BASE/cut" reason="no rules installed: neither BASE/cut/sigs/PA_RULES_VERSION/.rules nor BASE/cut/.rules exists; pd database BASE/cut/.rules.v2: damaged: %s" inspection=off
garbage: exit 0, uninspected
  vrn: event=load_failed data_dir="BASE/garbage" reason="no rules installed: neither BASE/garbage/sigs/PA_RULES_VERSION/.rules nor BASE/garbage/.rules exists; pd database BASE/garbage/.rules.v2: damaged: magic" inspection=off
empty: exit 0, uninspected
  vrn: event=load_failed data_dir="BASE/empty" reason="data directory BASE/empty is empty" inspection=off
missing: exit 0, uninspected
  vrn: event=load_failed data_dir="BASE/missing" reason="data directory BASE/missing: No such file or directory" inspection=off
