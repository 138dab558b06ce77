// Cheap test whether an address lies in a mapped page.
//
// The range between the lowest and the highest page ever found mapped is
// trusted without asking the system again, so repeated tests of nearby
// addresses cost no system call. The cache only ever widens and only ever
// holds pages found mapped; it is never reset.

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "vrn/util.h"

namespace vrn {
namespace {

// Process-wide cache; atomics so that concurrent callers need no lock.
std::atomic<int64_t> page_size{0};
std::atomic<uint64_t> valid_page_low{~uint64_t{0}};
std::atomic<uint64_t> valid_page_high{0};

int64_t system_page_size() {
  int64_t size = page_size.load(std::memory_order_relaxed);
  if (size <= 0) {
    size = sysconf(_SC_PAGESIZE);
    if (size <= 0) size = 4096;  // sysconf cannot fail for this name on Linux
    page_size.store(size, std::memory_order_relaxed);
  }
  return size;
}

void widen(uint64_t page) {
  uint64_t low = valid_page_low.load(std::memory_order_relaxed);
  while (page < low && !valid_page_low.compare_exchange_weak(low, page, std::memory_order_relaxed)) {
  }
  uint64_t high = valid_page_high.load(std::memory_order_relaxed);
  while (page > high &&
         !valid_page_high.compare_exchange_weak(high, page, std::memory_order_relaxed)) {
  }
}

}  // namespace
}  // namespace vrn

extern "C" VRN_API int vrn_is_valid_ptr(uint64_t addr) {
  uint64_t size = static_cast<uint64_t>(vrn::system_page_size());
  uint64_t page = addr & ~(size - 1);
  if (page == 0) return 0;
  if (page >= vrn::valid_page_low.load(std::memory_order_relaxed) &&
      page <= vrn::valid_page_high.load(std::memory_order_relaxed)) {
    return 1;
  }
  unsigned char vec = 0;
  while (mincore(reinterpret_cast<void*>(static_cast<uintptr_t>(page)), size, &vec) != 0) {
    if (errno != EAGAIN) return 0;
  }
  vrn::widen(page);
  return 1;
}
