#ifndef VRN_WHITELIST_H
#define VRN_WHITELIST_H

#include "common.h"

VRN_BEGIN_DECLS

VRN_END_DECLS

#endif
