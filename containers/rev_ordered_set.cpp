// Reverse-ordered string set: sorted array of reversed texts with exact and
// suffix binary searches. The record and its array may lie unaligned inside
// a region, so slots are read and written through util/coding.h.
#include "containers/rev_ordered_set.h"

#include <stdlib.h>
#include <string.h>

#include "util/coding.h"
#include "vrn/storage.h"

namespace vrn {
namespace {

constexpr uint64_t kSlotSize = 8;

const char* member_at(const rev_ordered_set* set, uint32_t i) {
  return static_cast<const char*>(
      load_ptr(reinterpret_cast<const unsigned char*>(set->members) + i * kSlotSize));
}

void set_member_at(rev_ordered_set* set, uint32_t i, const void* p) {
  store_ptr(reinterpret_cast<unsigned char*>(set->members) + i * kSlotSize, p);
}

void* set_alloc(void* region, uint64_t bytes) {
  if (region != nullptr) return brp_malloc(region, bytes);
  return malloc(bytes == 0 ? 1 : bytes);
}

void set_free(void* region, void* p) {
  if (region != nullptr)
    brp_free(region, p);
  else
    free(p);
}

enum class Step { kAnswer, kRight, kLeft };

// Compares the stored member m with the text read from its end. `suffix`
// makes a member that the text ends with an answer.
Step compare(const char* m, const char* text, uint32_t length, bool suffix) {
  if (m[0] == '\0') {
    if (suffix || length == 0) return Step::kAnswer;
    return Step::kRight;
  }
  if (length == 0) return Step::kLeft;
  uint32_t i = 0;
  for (;; ++i) {
    bool m_ends = m[i] == '\0';
    bool text_ends = i == length;
    if (m_ends && text_ends) return Step::kAnswer;
    if (m_ends) return suffix ? Step::kAnswer : Step::kRight;
    if (text_ends) return Step::kLeft;
    signed char a = static_cast<signed char>(m[i]);
    signed char b = static_cast<signed char>(text[length - 1 - i]);
    if (a != b) return b > a ? Step::kRight : Step::kLeft;
  }
}

// One binary search over the members. Returns the answer's index, or -1
// with *insert_at set to where the text would go.
int search(const rev_ordered_set* set, const char* text, uint32_t length, bool suffix,
           uint32_t* insert_at) {
  uint32_t lo = 0;
  uint32_t hi = set->member_count;
  if (set->members == nullptr) hi = 0;
  while (lo < hi) {
    uint32_t mid = static_cast<uint32_t>((uint64_t{lo} + hi) / 2);
    switch (compare(member_at(set, mid), text, length, suffix)) {
      case Step::kAnswer:
        return static_cast<int>(mid);
      case Step::kRight:
        lo = mid + 1;
        break;
      case Step::kLeft:
        hi = mid;
        break;
    }
  }
  if (insert_at != nullptr) *insert_at = lo;
  return -1;
}

}  // namespace
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API void vrn_initialize_rev_ordered_set(rev_ordered_set* set, uint32_t capacity,
                                                       void* region) {
  // The array size is computed in 64 bits so that a large capacity never
  // gets an array shorter than its slots.
  uint64_t bytes = uint64_t{capacity} * kSlotSize;
  void* members = set_alloc(region, bytes);
  if (members == nullptr) return;
  memset(members, 0, bytes);
  set->members = static_cast<char**>(members);
  set->member_count = 0;
  set->capacity = capacity;
  set->region = region;
}

extern "C" VRN_API void vrn_deallocated_rev_ordered_set(rev_ordered_set* set) {
  if (set->members == nullptr) {
    set->member_count = 0;
    return;
  }
  while (set->member_count > 0) {
    set->member_count = set->member_count - 1;
    set_free(set->region, const_cast<char*>(member_at(set, set->member_count)));
  }
  set_free(set->region, set->members);
}

extern "C" VRN_API int vrn_rev_ordered_set_insert(rev_ordered_set* set, const char* text,
                                                  uint32_t length) {
  uint32_t at = 0;
  int found = search(set, text, length, false, &at);
  if (found >= 0) return found;
  uint32_t count = set->member_count;
  if (count >= set->capacity || set->members == nullptr) return -1;
  char* member = static_cast<char*>(set_alloc(set->region, uint64_t{length} + 1));
  if (member == nullptr) return -1;
  for (uint32_t i = 0; i < length; ++i) member[i] = text[length - 1 - i];
  member[length] = '\0';
  unsigned char* slots = reinterpret_cast<unsigned char*>(set->members);
  memmove(slots + (uint64_t{at} + 1) * kSlotSize, slots + uint64_t{at} * kSlotSize,
          uint64_t{count - at} * kSlotSize);
  set_member_at(set, at, member);
  set->member_count = count + 1;
  return static_cast<int>(at);
}

extern "C" VRN_API int vrn_rev_ordered_find(const rev_ordered_set* set, const char* text,
                                            uint32_t length) {
  return search(set, text, length, false, nullptr);
}

extern "C" VRN_API int vrn_rev_ordered_find_partial(const rev_ordered_set* set, const char* text,
                                                    uint32_t length) {
  return search(set, text, length, true, nullptr);
}
