<?php
// A rule source of 10,000 signatures (9,500 literals, 500 regular
// expressions), one rule each, for the host's benchmarks.
//   php rules.php LAYOUT SCAN
//   loop:   the rules are spread over the five functions of the loop
//           (calls.php), so that every call of the loop is judged against
//           2,000 rules;
//   others: 9,950 rules name functions the loop does not call (writes,
//           commands, network); the loop's five functions have 10 rules each.
// SCAN is the inputs each function scans, as the source writes them
// ("param0, script").
$layout = $argv[1];
$scan = $argv[2];
$loop = ["fopen", "fread", "fclose", "file_exists", "include"];
$other = ["file_put_contents", "fwrite", "fputs", "system", "exec", "passthru", "shell_exec",
          "proc_open", "popen", "fsockopen", "curl_exec", "move_uploaded_file", "copy", "rename", "unlink"];
echo "sig: 7\nsignatures:\n";
for ($i = 0; $i < 10000; $i++) {
    if ($i % 20 == 0) echo "  - name: s$i\n    regex: '/shell_{$i}_[a-z]{3,8}\\.php\$'\n";
    else echo "  - name: s$i\n    literal: '/payload-$i-", substr(md5("$i"), 0, 8), "/'\n";
}
echo "functions:\n";
$fns = $layout === "loop" ? $loop : array_merge($loop, $other);
foreach ($fns as $f) echo "  - name: $f\n    scan: [$scan]\n";
echo "rules:\n";
for ($i = 0; $i < 10000; $i++) {
    if ($layout === "loop") $f = $loop[$i % 5];
    else $f = $i < 50 ? $loop[$i % 5] : $other[$i % count($other)];
    echo "  - id: ", 10000 + $i, "\n    function: $f\n    when: [s$i]\n";
}
