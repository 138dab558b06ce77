// Writing rules whitelist files (versions 3 and 4).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vrn::builder {

struct WhitelistRecord {
  std::string path;            // script path; empty: every script
  std::vector<uint32_t> ids;   // rule numbers (version 3: at most 32, 0 pads)
};

// Version 3 file: the version word, then one 4228-byte record per entry.
// Returns false when a path does not fit in 4095 bytes or a record has more
// than 32 numbers.
bool make_whitelist_v3(const std::vector<WhitelistRecord>& records, std::string* out);

// Version 4 file: the version word, then name_len, the name with its NUL,
// the count and the numbers of each record. Returns false when a name does
// not fit in 65535 bytes or a record has more than 255 numbers.
bool make_whitelist_v4(const std::vector<WhitelistRecord>& records, std::string* out);

// Installs a whitelist file at `path` atomically (temporary file, rename).
bool install_whitelist(const std::string& path, const std::string& bytes);

}  // namespace vrn::builder
