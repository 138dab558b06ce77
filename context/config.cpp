// The internal configuration: key=value lines read from a file the host names
// into a map of texts, answering key lookups until the next read or release.
//
// Lines are read in pieces of at most 30000 bytes (terminator included); a
// longer line arrives as several pieces, each handled as a line of its own.
// A piece without "=" is ignored; key and value are trimmed of white space at
// both ends; a later line for a key replaces the earlier one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "containers/string_map.h"
#include "vrn.h"

namespace {

constexpr int kLineBuffer = 30000;

// Values are texts stored inline, each with its own size (length + 1).
vrn::string_map<char> internal_config = {};
char line_buffer[kLineBuffer];

void clear_config() {
  if (internal_config.base.entry_count != 0 || internal_config.base.bucket_table != nullptr)
    map_deinit_(&internal_config.base);
  internal_config.last_found = nullptr;
}

void store_line(char* line) {
  if (line[0] == '\n' || line[0] == '\0') return;
  char* eq = line;
  while (*eq != '=' && *eq != '\n' && *eq != '\0') ++eq;
  if (*eq != '=') return;
  *eq = '\0';
  char* key = vrn_my_strtrim(line);
  char* value = vrn_my_strtrim(eq + 1);
  if (key != nullptr && value != nullptr) {
    // A stored value is never resized in place, so a present key goes first.
    if (map_get_(&internal_config.base, key) != nullptr) map_remove_(&internal_config.base, key);
    map_set_(&internal_config.base, key, value, static_cast<int>(strlen(value) + 1));
  }
  free(key);
  free(value);
}

}  // namespace

extern "C" VRN_API void vrn_read_internal_config(const char* path) {
  clear_config();
  if (path == nullptr) return;
  FILE* f = fopen(path, "r");
  if (f == nullptr) return;
  memset(line_buffer, 0, sizeof line_buffer);
  while (fgets(line_buffer, sizeof line_buffer, f) != nullptr) store_line(line_buffer);
  fclose(f);
}

extern "C" VRN_API void vrn_free_internal_config(void) { clear_config(); }

extern "C" VRN_API const char* vrn_get_config_key(const char* key) {
  if (key == nullptr) return nullptr;
  return vrn::map_get(&internal_config, key);
}
