#ifndef VRN_MAP_H
#define VRN_MAP_H

#include "common.h"

VRN_BEGIN_DECLS

VRN_END_DECLS

#endif
