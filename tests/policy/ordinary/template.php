<?php
// Renders a page template with escaped variables.
function render(string $template, array $vars): string
{
    $code = preg_replace_callback('/\{\{\s*(\w+)\s*\}\}/', function ($m) use ($vars) {
        return htmlspecialchars((string) ($vars[$m[1]] ?? ''), ENT_QUOTES);
    }, file_get_contents($template));
    return $code;
}

$page = $_GET['page'] ?? 'home';
if (!preg_match('/^[a-z0-9-]+$/', $page)) {
    http_response_code(404);
    exit;
}
echo render(__DIR__ . "/templates/$page.html", ['title' => ucfirst($page), 'q' => $_GET['q'] ?? '']);
