<?php
// Minimal HTTP client for the server test (run without the extension):
//   php client.php URL [FILE-FIELD-NAME UPLOAD-NAME CONTENT-FILE]
// Prints the status code on the first line, then the body.
$url = $argv[1];
$opts = ['http' => ['ignore_errors' => true, 'timeout' => 10]];
if ($argc >= 5) {
    $b = '----vrn' . bin2hex(random_bytes(8));
    $body = "--$b\r\nContent-Disposition: form-data; name=\"{$argv[2]}\"; filename=\"{$argv[3]}\"\r\n"
          . "Content-Type: application/octet-stream\r\n\r\n" . file_get_contents($argv[4]) . "\r\n--$b--\r\n";
    $opts['http']['method'] = 'POST';
    $opts['http']['header'] = "Content-Type: multipart/form-data; boundary=$b";
    $opts['http']['content'] = $body;
}
$r = @file_get_contents($url, false, stream_context_create($opts));
if ($r === false) { echo "0\n"; exit(1); }
preg_match('#^HTTP/\S+ (\d+)#', $http_response_header[0], $m);
echo $m[1], "\n", $r;
