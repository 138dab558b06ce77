#ifndef VRN_UTIL_H
#define VRN_UTIL_H

#include "common.h"

VRN_BEGIN_DECLS

/*
 * Replaces the data directory ("/usr/share/vrn-php-opts" by default) from
 * which every installed rule file path is formed. Null restores the default.
 * Returns 0, or -1 (setting unchanged) for an empty or over-long path.
 * Takes effect for files opened after the call.
 */
VRN_API int vrn_set_data_directory(const char *path);

VRN_END_DECLS

#endif
