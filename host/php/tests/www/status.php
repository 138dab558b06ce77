<?php
// The host's state as JSON, and whether the opcode cache serves this request.
$s = vrn_status();
$s['opcache'] = function_exists('opcache_get_status') && (opcache_get_status(false)['opcache_enabled'] ?? false);
echo json_encode($s), "\n";
