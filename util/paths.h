// Installation paths. Every fixed path of the system is formed from these two
// defaults; nothing else in the code base spells them out.
#pragma once

#include <stddef.h>
#include <string.h>

#include "util/data_files.h"

namespace vrn {

// Size of every path buffer of the library: a path holds at most
// kPathMax - 1 characters and its NUL.
inline constexpr size_t kPathMax = 4096;

// Copies `src` into `dst` (kPathMax bytes), cut to what a path holds; a
// null `src` leaves the empty text.
inline void copy_path(char* dst, const char* src) {
  size_t n = src != nullptr ? strnlen(src, kPathMax - 1) : 0;
  if (n != 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

// Directory the rule builder installs the rule databases into.
inline constexpr const char kDefaultDataDir[] = "/usr/share/vrn-php-opts";
// Directory of the administrator's own configuration.
inline constexpr const char kAdminConfDir[] = "/etc/sysconfig/varnoth/malware-filters-admin-conf";

// The exclusion list: the administrator's pattern list and its compiled form.
inline constexpr const char kExclusionListPath[] =
    "/etc/sysconfig/varnoth/malware-filters-admin-conf/pd-combined.txt";
inline constexpr const char kExclusionCompiledPath[] = "/usr/share/vrn-php-opts/pd-combined-compiled";
static_assert(data_files::joined(kExclusionCompiledPath, kDefaultDataDir, "/", data_files::kExclusionCompiled));

}  // namespace vrn
