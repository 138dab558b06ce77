<?php
// Which worker answered and the signature number of the rules it uses.
$s = function_exists('vrn_status') ? vrn_status() : ['sig' => 0];
echo getmypid(), ' ', $s['sig'], "\n";
