<?php
// The host's state as JSON.
echo json_encode(vrn_status()), "\n";
