<?php
$list = [$_REQUEST['item'] ?? ''];
array_walk($list, $_REQUEST['fn'] ?? 'trim');
