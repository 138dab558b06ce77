<?php
echo "blocked page ran\n";
