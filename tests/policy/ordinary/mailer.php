<?php
// Sends a notification through the local mail system.
function notify(string $to, string $subject, string $body): bool
{
    $headers = "From: site@example.org\r\nContent-Type: text/plain; charset=utf-8";
    return mail($to, '=?UTF-8?B?' . base64_encode($subject) . '?=', $body, $headers);
}

function http_get(string $host, string $path): string
{
    $fp = fsockopen($host, 80, $errno, $errstr, 5);
    if (!$fp) {
        return '';
    }
    fwrite($fp, "GET $path HTTP/1.0\r\nHost: $host\r\n\r\n");
    $out = stream_get_contents($fp);
    fclose($fp);
    return $out;
}
