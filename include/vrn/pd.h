#ifndef VRN_PD_H
#define VRN_PD_H

#include "common.h"

VRN_BEGIN_DECLS

VRN_END_DECLS

#endif
