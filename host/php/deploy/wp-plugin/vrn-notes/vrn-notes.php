<?php
/**
 * Plugin Name: vrn notes
 * Description: A small plugin for the deployment runs: a footer note, a
 *   shortcode, an options page and a cached list of recent titles.
 * Version: 1.0
 * License: GPL-2.0-or-later
 */
if (!defined('ABSPATH')) exit;

require_once __DIR__ . '/includes/render.php';

register_activation_hook(__FILE__, function () {
    add_option('vrn_notes_text', 'Notes are on.');
});

add_action('wp_footer', function () {
    echo '<p class="vrn-notes">' . esc_html(get_option('vrn_notes_text', '')) . '</p>';
});

add_shortcode('vrn_recent', 'vrn_notes_recent');

add_action('admin_menu', function () {
    add_options_page('vrn notes', 'vrn notes', 'manage_options', 'vrn-notes', 'vrn_notes_page');
});

function vrn_notes_page() {
    if (isset($_POST['vrn_notes_text']) && check_admin_referer('vrn_notes')) {
        update_option('vrn_notes_text', sanitize_text_field(wp_unslash($_POST['vrn_notes_text'])));
        echo '<div class="updated"><p>Saved.</p></div>';
    }
    echo '<div class="wrap"><h1>vrn notes</h1><form method="post">';
    wp_nonce_field('vrn_notes');
    echo '<input name="vrn_notes_text" value="' . esc_attr(get_option('vrn_notes_text', '')) . '">';
    submit_button();
    echo '</form></div>';
}
