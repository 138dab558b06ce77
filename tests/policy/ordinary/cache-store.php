<?php
// A file cache: values are kept as PHP files so the opcode cache keeps them.
final class FileCache
{
    public function __construct(private string $dir) {}

    private function path(string $key): string
    {
        return $this->dir . '/' . md5($key) . '.php';
    }

    public function set(string $key, $value, int $ttl = 3600): void
    {
        $code = '<?php return ' . var_export(['expires' => time() + $ttl, 'value' => $value], true) . ';';
        $tmp = $this->path($key) . '.' . uniqid('', true);
        file_put_contents($tmp, $code, LOCK_EX);
        rename($tmp, $this->path($key));
    }

    public function get(string $key, $default = null)
    {
        $file = $this->path($key);
        if (!is_file($file)) {
            return $default;
        }
        $data = include $file;
        return $data['expires'] > time() ? $data['value'] : $default;
    }
}
