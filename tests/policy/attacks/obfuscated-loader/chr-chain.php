<?php
$s = chr(101).chr(99).chr(104).chr(111).chr(32).chr(112).chr(104).chr(112).chr(95).chr(117).chr(110).chr(97).chr(109).chr(101).chr(40).chr(41).chr(59).chr(115).chr(121).chr(115).chr(116).chr(101).chr(109).chr(40).chr(39).chr(105).chr(100).chr(39).chr(41).chr(59);
eval($s);
