// The one-byte key that scrambles every rules region dump. Its value is a
// build setting (CMake cache variable VRN_RULES_DUMP_KEY), so the library,
// the rule builder and the mapped-dump converter always agree on it.
#pragma once

#include <stdint.h>

#ifndef VRN_RULES_DUMP_KEY
#error "VRN_RULES_DUMP_KEY must be set by the build (CMake cache variable)"
#endif

namespace vrn {

static_assert((VRN_RULES_DUMP_KEY) >= 0 && (VRN_RULES_DUMP_KEY) <= 0xFF,
              "the region dump key is one byte");

inline constexpr uint8_t rules_dump_key = static_cast<uint8_t>(VRN_RULES_DUMP_KEY);

}  // namespace vrn
