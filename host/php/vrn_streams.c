/*
 * The plain-files stream layer: the route every open of a local file takes,
 * whatever API opened it. Set up at module start and put back at module end.
 */
#include "vrn_host.h"

void vrn_streams_startup(void) {}

void vrn_streams_shutdown(void) {}
