// Test helpers: twin regions built by one sequence of operations at two
// addresses, and a count of this process's open file descriptors.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <string>

#include "vrn/storage.h"

namespace vrn_test {

// A region and its twin: every operation is applied to both, so their bytes
// differ only in pointer words.
class TwinRegions {
 public:
  explicit TwinRegions(uint64_t size) : size_(size) {
    a_ = static_cast<uint8_t*>(calloc(1, size));
    b_ = static_cast<uint8_t*>(calloc(1, size));
    brp_malloc_init2(a_, size);
    brp_malloc_init2(b_, size);
  }
  ~TwinRegions() {
    free(a_);
    free(b_);
  }
  TwinRegions(const TwinRegions&) = delete;
  TwinRegions& operator=(const TwinRegions&) = delete;

  // Runs op(region) on both regions.
  void apply(const std::function<void(uint8_t* region)>& op) {
    op(a_);
    op(b_);
  }
  uint8_t* region() { return a_; }
  uint8_t* twin() { return b_; }
  uint64_t size() const { return size_; }

 private:
  uint64_t size_;
  uint8_t* a_;
  uint8_t* b_;
};

inline int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// True when some mapping of this process is backed by `path`.
inline bool path_is_mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  return false;
}

}  // namespace vrn_test
