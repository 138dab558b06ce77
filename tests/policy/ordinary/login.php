<?php
// Sign-in form: the password is checked against a stored hash.
session_start();
require __DIR__ . '/db.php';
$error = '';
if (isset($_POST['user'], $_POST['password'])) {
    $st = db()->prepare('SELECT id, hash FROM users WHERE name = ?');
    $st->execute([$_POST['user']]);
    $row = $st->fetch();
    if ($row && password_verify($_POST['password'], $row['hash'])) {
        $_SESSION['uid'] = $row['id'];
        header('Location: /');
        exit;
    }
    $error = 'Wrong name or password';
}
$token = base64_encode(random_bytes(16));
$_SESSION['csrf'] = hash('sha256', $token);
?>
<form method="post" action="login.php">
  <input type="text" name="user">
  <input type="password" name="password">
  <input type="hidden" name="token" value="<?= htmlspecialchars($token) ?>">
  <button type="submit">Sign in</button>
  <p><?= htmlspecialchars($error) ?></p>
</form>
