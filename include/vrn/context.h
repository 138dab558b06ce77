#ifndef VRN_CONTEXT_H
#define VRN_CONTEXT_H

#include "common.h"

VRN_BEGIN_DECLS

VRN_END_DECLS

#endif
