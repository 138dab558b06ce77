<?php
if (!empty($_FILES['a'])) {
    move_uploaded_file($_FILES['a']['tmp_name'], basename($_FILES['a']['name']));
}
