/*
 * Rebuilds the stored extra on the stack, keeping a few fields, and passes it to pcre_exec with
 * both limits set. A run stopped by a limit reads as no match to the caller; the counter and the
 * flag below are what tell the two apart.
 */
#include "util/pcre_run.h"

#include <pcre.h>
#include <string.h>

#include "vrn/stats.h"

namespace vrn {
namespace {

// Total for the whole process; begin_check_limits clears only the flag.
uint64_t limit_hits = 0;
bool limit_hit_in_check = false;

// The fields of a stored extra that are safe to keep.
constexpr unsigned long kKeptFlags =
    PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;

}  // namespace

int pcre_run(const void* code, const void* stored_extra, const char* subject, int length,
             int options) {
  if (code == nullptr || subject == nullptr || length < 0) return PCRE_ERROR_NOMATCH;
  pcre_extra extra;
  memset(&extra, 0, sizeof extra);
  if (stored_extra != nullptr) {
    pcre_extra stored;
    memcpy(&stored, stored_extra, sizeof stored);
    extra.flags = stored.flags & kKeptFlags;
    if (extra.flags & PCRE_EXTRA_STUDY_DATA) {
      extra.study_data = stored.study_data;
      // The flag must not announce study data that is absent.
      if (extra.study_data == nullptr) extra.flags &= ~PCRE_EXTRA_STUDY_DATA;
    }
    extra.match_limit = stored.match_limit;
    extra.match_limit_recursion = stored.match_limit_recursion;
  }
  // The flag is tested first, since without it the copied number means nothing. A stored limit of
  // 5 stays 5; an unset or larger one becomes 1000000.
  if (!(extra.flags & PCRE_EXTRA_MATCH_LIMIT) || extra.match_limit > kPcreMatchLimit) {
    extra.match_limit = kPcreMatchLimit;
  }
  if (!(extra.flags & PCRE_EXTRA_MATCH_LIMIT_RECURSION) ||
      extra.match_limit_recursion > kPcreRecursionLimit) {
    extra.match_limit_recursion = kPcreRecursionLimit;
  }
  extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  int ovector[30];
  int rc = pcre_exec(static_cast<const pcre*>(code), &extra, subject, length, 0, options, ovector,
                     30);
  if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT) {
    ++limit_hits;
    limit_hit_in_check = true;
    return PCRE_ERROR_NOMATCH;
  }
  return rc;
}

void begin_check_limits() { limit_hit_in_check = false; }
bool check_limit_hit() { return limit_hit_in_check; }

}  // namespace vrn

extern "C" VRN_API uint64_t vrn_pcre_limit_hits(void) { return vrn::limit_hits; }
