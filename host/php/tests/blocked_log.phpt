--TEST--
A request-init match in log mode: the script runs, one log line; blocked, the exit status is non-zero
--INI--
vrn.action=log
error_log={PWD}/blocked_log.log
--FILE--
<?php
require __DIR__ . '/vrn.inc';
echo "blocked page ran\n";
echo implode("\n", vrn_log_lines(__DIR__ . '/blocked_log.log')), "\n";
$log = __DIR__ . '/blocked_log2.log';
[$rc, $out] = vrn_php_run(['display_errors' => 'stderr', 'error_log' => $log], VRN_WWW . '/blocked.php');
echo "block: exit ", $rc !== 0 ? "non-zero" : "0", "\n", $out, "\n";
echo implode("\n", vrn_log_lines($log)), "\n";
?>
--EXPECTF--
blocked page ran
vrn: time=%s event=load data_dir="%s/rules" sig=1 mode=pd file="%s/rules/.rules.v2" rules=%d functions=%d
vrn: time=%s event=verdict verdict=logged rule=3001 func=request script="%s/blocked_log.php" len=0 limit=no
block: exit non-zero
Warning: vrn: request refused by rule 3001 in Unknown on line 0
vrn: time=%s event=load data_dir="%s/rules" sig=1 mode=pd file="%s/rules/.rules.v2" rules=%d functions=%d
vrn: time=%s event=verdict verdict=refused rule=3001 func=request script="%s/www/blocked.php" len=0 limit=no
