--TEST--
Connections to the mail port are refused, others attempted
--FILE--
<?php
include __DIR__ . '/www/mail.php';
?>
--EXPECT--
fsockopen 25: refused
fsockopen 1: attempted
stream_socket_client 25: refused
