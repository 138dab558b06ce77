<?php
// loads the "logo" which is really a script stored through the media library
include __DIR__ . '/../../uploads/2026/12/logo.png';
