// Fuzzes the internal configuration reader: the input is written to a file,
// read as the configuration, and every key it names is looked up.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vrn.h"

namespace {

const std::string& config_path() {
  static std::string path = [] {
    char tmpl[] = "/tmp/vrn-fuzz-config-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    static std::string made = tmpl;
    atexit([] { unlink(made.c_str()); });
    return made;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  FILE* f = fopen(config_path().c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  vrn_read_internal_config(config_path().c_str());
  // Look up the text before each "=" (untrimmed and trimmed forms come out of
  // the same bytes) and check that answers are terminated texts.
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      const char* v = vrn_get_config_key(key.c_str());
      if (v != nullptr) (void)strlen(v);
      char* trimmed = vrn_my_strtrim(key.c_str());
      if (trimmed != nullptr) {
        v = vrn_get_config_key(trimmed);
        if (v != nullptr) (void)strlen(v);
        free(trimmed);
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  vrn_free_internal_config();
  return 0;
}
