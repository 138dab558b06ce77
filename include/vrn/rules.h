#ifndef VRN_RULES_H
#define VRN_RULES_H

#include "common.h"

VRN_BEGIN_DECLS

VRN_END_DECLS

#endif
