<?php
if (!defined('ABSPATH')) exit;

// The titles of the latest posts, kept in a file of the uploads directory
// for a minute (a cache as many plugins keep one).
function vrn_notes_recent() {
    $dir = wp_upload_dir()['basedir'] . '/vrn-notes';
    $file = $dir . '/recent.json';
    if (!is_file($file) || filemtime($file) < time() - 60) {
        wp_mkdir_p($dir);
        $titles = array_map(function ($p) { return $p->post_title; }, get_posts(['numberposts' => 5]));
        file_put_contents($file, wp_json_encode($titles));
    }
    $titles = json_decode((string) file_get_contents($file), true) ?: [];
    return '<ul class="vrn-recent"><li>' . implode('</li><li>', array_map('esc_html', $titles)) . '</li></ul>';
}
