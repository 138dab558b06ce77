<?php
echo "late page ran\n";
