<?php
// Opens connections to the mail port 25 and to port 1 (not a mail port). A
// refused call leaves $errno untouched.
function attempt($r, $errno) { return $r === false && $errno === -1 ? "refused" : "attempted"; }
$errno = -1; $errstr = '';
$r = @fsockopen('127.0.0.1', 25, $errno, $errstr, 1);
echo "fsockopen 25: ", attempt($r, $errno), "\n";
$errno = -1;
$r = @fsockopen('127.0.0.1', 1, $errno, $errstr, 1);
echo "fsockopen 1: ", attempt($r, $errno), "\n";
$errno = -1;
$r = @stream_socket_client('127.0.0.1:25', $errno, $errstr, 1);
echo "stream_socket_client 25: ", attempt($r, $errno), "\n";
