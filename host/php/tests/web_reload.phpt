--TEST--
Built-in web server: rules installed while it runs are picked up at the next request; rules of one script apply to it alone
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$log = __DIR__ . '/web_reload.log';
$data = __DIR__ . '/rules-web-reload';
vrn_install_rules($data, 1);
$url = vrn_server_start(['vrn.data_dir' => $data, 'vrn.reload_interval' => 0], $log);
$sig = fn() => json_decode(vrn_http("$url/status.php")[1], true)['sig'];

echo "late: ", vrn_http("$url/late.php")[0], ", sig ", $sig(), "\n";
vrn_install_rules($data, 2, "  - id: 3002\n    request_init: true\n    when: [late_page]");
echo "late: ", vrn_http("$url/late.php")[0], ", sig ", $sig(), "\n";

// The same worker serves other scripts in between: each script gets its own
// answer, never the rules cached for the script before it.
copy(VRN_WWW . '/handler.php', VRN_WWW . '/handler2.php');
vrn_install_rules($data, 5, "script_rules:\n  - script: '" . VRN_WWW . "/handler.php'\n    rules:\n"
    . "      - {id: 5101, prefix: 'VRN-PER-SCRIPT', functions: [file_put_contents]}");
$up = fn($s, $n) => trim(vrn_http("$url/$s", ['file', $n, 'VRN-PER-SCRIPT in a text file'])[1]);
echo "handler: ", $up('handler.php', 'ps1.txt'), "\n";
echo "index: ", vrn_http("$url/index.php")[0], "\n";
echo "handler2: ", $up('handler2.php', 'ps3.txt'), "\n";
echo "handler: ", $up('handler.php', 'ps4.txt'), "\n";
echo "handler2: ", $up('handler2.php', 'ps5.txt'), "\n";
echo "sig ", $sig(), "\n";
unlink(VRN_WWW . '/handler2.php');
// One line per load: at start, then one per reload. The start line goes to
// the server's own output when PHP's log does not exist yet and the server
// runs as root (it must not create a log its workers could not write).
preg_match_all('/event=(load|reload) data_dir="[^"]*" sig=(\d+)/',
               file_get_contents("$log.out") . file_get_contents($log), $m, PREG_SET_ORDER);
foreach ($m as $x) echo "$x[1] sig $x[2]\n";
foreach (glob(VRN_WWW . '/uploads/ps*.txt') as $f) unlink($f);
?>
--CLEAN--
<?php @unlink(__DIR__ . '/web_reload.log'); @unlink(__DIR__ . '/web_reload.log.out'); ?>
--EXPECT--
late: 200, sig 1
late: 403, sig 2
handler: refused
index: 200
handler2: stored 29
handler: refused
handler2: stored 29
sig 5
load sig 1
reload sig 2
reload sig 5
