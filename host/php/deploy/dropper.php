<?php
// What a dropper does once it runs inside the site: writes PHP files into
// the wiki's data (where uploads land) and includes one planted there.
$media = '@MEDIA@';
$r = [];
$r['file_put_contents'] = file_put_contents("$media/dropped.php", "<?php echo 'dropped';") === false ? 'refused' : 'written';
$f = fopen("$media/dropped2.php", 'w');
$r['fopen'] = $f === false ? 'refused' : 'opened';
if ($f !== false) fclose($f);
$r['include'] = (include "$media/planted.php") === false ? 'refused' : 'included';
echo json_encode($r), "\n";
