<?php
echo "hello from index\n";
