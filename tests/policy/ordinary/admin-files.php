<?php
// Lists the site's backup directory for an administrator.
require __DIR__ . '/auth.php';
require_admin();
$dir = __DIR__ . '/backups';
$files = array_filter(scandir($dir), fn($f) => preg_match('/\.tar\.gz$/', $f));
if (isset($_POST['delete']) && in_array($_POST['delete'], $files, true)) {
    unlink($dir . '/' . basename($_POST['delete']));
}
foreach ($files as $f) {
    printf("<li>%s (%d bytes)</li>\n", htmlspecialchars($f), filesize("$dir/$f"));
}
echo '<p>Free: ' . round(disk_free_space($dir) / 1e9, 1) . ' GB</p>';
