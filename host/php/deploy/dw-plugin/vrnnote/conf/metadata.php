<?php
$meta['text'] = array('string');
