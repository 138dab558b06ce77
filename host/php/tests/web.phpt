--TEST--
Built-in web server: pages, request-init block, uploads and includes with the opcode cache on
--FILE--
<?php
require __DIR__ . '/vrn.inc';
$log = __DIR__ . '/web.log';
$url = vrn_server_start(['vrn.reload_interval' => 0], $log);

[$st, $body] = vrn_http("$url/index.php");
echo "index: $st ", trim($body), "\n";
$s = json_decode(vrn_http("$url/status.php")[1], true);
echo "server variables from the request: ",
    var_export(in_array('REQUEST_URI=/status.php', $s['server'], true)
               && in_array('HTTP_HOST=127.0.0.1:' . parse_url($url, PHP_URL_PORT), $s['server'], true), true), "\n";
echo "opcode cache: ", var_export($s['opcache'] || !is_file(ini_get('extension_dir') . '/opcache.so'), true), "\n";

[$st, $body] = vrn_http("$url/blocked.php");
echo "blocked: $st ", trim($body), "\n";

[$st, $body] = vrn_http("$url/handler.php", ['file', 'web-shell.php', '<?php echo "pwned";']);
echo "upload php: $st ", trim($body), ", stored: ", var_export(file_exists(VRN_WWW . '/uploads/web-shell.php'), true), "\n";
[$st, $body] = vrn_http("$url/handler.php", ['file', 'web-pic.txt', 'just a picture']);
echo "upload text: $st ", trim($body), "\n";
unlink(VRN_WWW . '/uploads/web-pic.txt');

[$st, $body] = vrn_http("$url/includes.php");
echo "includes:\n$body";

$wrong = 0;
for ($i = 0; $i < 30; $i++) {
    if (vrn_http("$url/index.php")[0] !== 200) $wrong++;
    if (vrn_http("$url/blocked.php")[0] !== 403) $wrong++;
}
echo "60 more requests, wrong answers: $wrong\n";

$server = file_get_contents($log);
foreach (['verdict=refused rule=3001 func=request', 'include(): Call refused by rule 1010',
          'require(): Call refused by rule 1011'] as $want)
    echo "log has '$want': ", var_export(str_contains($server, $want), true), "\n";
// The refused upload's line names the request and its client.
preg_match('/^.*verdict=refused rule=1002 .*$/m', $server, $m);
echo preg_replace(['/^.*?vrn: time=\S+ /', '/"[^"]+\/(handler\.php|web-shell\.php)"/'], ['vrn: ', '"…/$1"'], $m[0] ?? 'no line'), "\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/web.log'); @unlink(__DIR__ . '/web.log.out'); ?>
--EXPECTF--
index: 200 hello from index
server variables from the request: true
opcode cache: true
blocked: 403 Forbidden
upload php: 200 refused, stored: false
upload text: 200 stored 14
includes:
include: false
include_once: false
defined: false
include lib: 'lib'
60 more requests, wrong answers: 0
log has 'verdict=refused rule=3001 func=request': true
log has 'include(): Call refused by rule 1010': true
log has 'require(): Call refused by rule 1011': true
vrn: event=verdict verdict=refused rule=1002 func=file_put_contents script="…/handler.php" file="…/handler.php" line=6 uri="/handler.php" client="127.0.0.1" subject="…/web-shell.php" subject_len=%d len=19 limit=no
