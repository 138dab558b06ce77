<?php
// Stores an uploaded image under a generated name after checking its type.
function store_upload(array $file, string $dir): ?string
{
    if ($file['error'] !== UPLOAD_ERR_OK) {
        return null;
    }
    $info = getimagesize($file['tmp_name']);
    $types = [IMAGETYPE_JPEG => 'jpg', IMAGETYPE_PNG => 'png', IMAGETYPE_GIF => 'gif'];
    if ($info === false || !isset($types[$info[2]])) {
        return null;
    }
    $name = bin2hex(random_bytes(8)) . '.' . $types[$info[2]];
    if (!move_uploaded_file($file['tmp_name'], $dir . '/' . $name)) {
        return null;
    }
    return $name;
}

if ($_SERVER['REQUEST_METHOD'] === 'POST' && isset($_FILES['photo'])) {
    $saved = store_upload($_FILES['photo'], __DIR__ . '/uploads');
    echo $saved ? 'saved ' . htmlspecialchars($saved) : 'rejected';
}
