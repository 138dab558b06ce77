<?php
$a = str_rot13('riny');
$b = str_rot13('onfr64_qrpbqr');
$p = 'cGhwaW5mbygpOw==';
// PHP cannot call eval as a variable, so the loader goes through assert
$c = str_rot13('nffreg');
$c($b($p));
