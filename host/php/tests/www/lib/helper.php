<?php
function vrn_test_helper() { return "helper ok"; }
return 'lib';
