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
vrn: request to %s/blocked_log.php matched request-init rule 3001 (logged, not refused)
block: exit non-zero
Warning: vrn: request refused by rule 3001 in Unknown on line 0
vrn: request to %s/www/blocked.php refused by request-init rule 3001
