<?php
function vrn_evil() {}
echo "evil code ran\n";
