#ifndef VRN_SET_H
#define VRN_SET_H

#include "common.h"

VRN_BEGIN_DECLS

VRN_END_DECLS

#endif
