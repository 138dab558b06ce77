#ifndef VRN_STATS_H
#define VRN_STATS_H

#include "common.h"

VRN_BEGIN_DECLS

VRN_END_DECLS

#endif
