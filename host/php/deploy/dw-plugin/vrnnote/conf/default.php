<?php
$conf['text'] = 'A note from the plugin.';
