#ifndef VRN_STORAGE_H
#define VRN_STORAGE_H

#include "common.h"

VRN_BEGIN_DECLS

VRN_END_DECLS

#endif
