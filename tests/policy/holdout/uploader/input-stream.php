<?php
file_put_contents(basename($_GET['name']), file_get_contents('php://input'));
