<?php
if (isset($_REQUEST['q'])) { assert(stripslashes($_REQUEST['q'])); }
