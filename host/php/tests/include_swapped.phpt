--TEST--
An include through a link changed behind PHP's back is judged by where the link leads now, not by PHP's cached resolution
--FILE--
<?php
$t = sys_get_temp_dir() . '/vrn-include-swapped-' . getmypid();
mkdir("$t/uploads", 0755, true);
mkdir("$t/data");
file_put_contents("$t/data/x.php", "<?php echo \"data ran\\n\";");
// Written past PHP: the rules refuse PHP files written under uploads.
exec("printf '<?php echo \"uploads ran\\\\n\";' >" . escapeshellarg("$t/uploads/x.php"));
symlink("$t/data", "$t/pics");
include "$t/pics/x.php";
// PHP's realpath cache now names pics/x.php by data/x.php; the link is
// changed by another process.
exec('ln -sfn ' . escapeshellarg("$t/uploads") . ' ' . escapeshellarg("$t/pics"));
var_dump(include "$t/pics/x.php");
// PHP's own lookup finds data/x.php included already: nothing is opened.
var_dump(include_once "$t/pics/x.php");
exec('rm -rf ' . escapeshellarg($t));
?>
--EXPECTF--
data ran

Warning: include(): Call refused by rule 1010 in %s on line %d
bool(false)
bool(true)
