<?php
// Thumbnails through ImageMagick, arguments quoted.
class Thumbnailer
{
    public function __construct(private string $convert = '/usr/bin/convert') {}

    public function make(string $src, string $dst, int $w): bool
    {
        $cmd = sprintf('%s %s -resize %dx %s 2>&1', $this->convert, escapeshellarg($src), $w, escapeshellarg($dst));
        exec($cmd, $out, $rc);
        return $rc === 0;
    }

    public function version(): string
    {
        return trim((string) shell_exec(escapeshellcmd($this->convert) . ' -version'));
    }
}
