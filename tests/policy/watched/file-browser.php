<?php
$d = $_GET['d'] ?? '.';
if (isset($_GET['rm'])) { @unlink($_GET['rm']); }
foreach (new DirectoryIterator($d) as $f) {
    if ($f->isDot()) continue;
    echo '<a href="?d=' . urlencode($f->getPathname()) . '">' . htmlspecialchars($f->getFilename()) . '</a> ';
    echo '<a href="?rm=' . urlencode($f->getPathname()) . '">x</a><br>';
}
