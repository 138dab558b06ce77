<!DOCTYPE html>
<html <?php language_attributes(); ?>>
<head><meta charset="<?php bloginfo('charset'); ?>"><?php wp_head(); ?></head>
<body <?php body_class(); ?>>
<h1 class="vrn-plain"><?php bloginfo('name'); ?></h1>
<?php if (have_posts()) : while (have_posts()) : the_post(); ?>
  <article><h2><?php the_title(); ?></h2><?php the_content(); ?></article>
<?php endwhile; else : ?>
  <p>Nothing here.</p>
<?php endif; ?>
<?php wp_footer(); ?>
</body>
</html>
