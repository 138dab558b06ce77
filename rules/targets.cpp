// Target detection and false-positive checks: two lookups that let a
// matching rule be overruled.
//
// Target detection resolves a path named by the call against the directory
// of the current script and asks the reverse-ordered target set whether the
// path, or its directory, ends with a member. The false-positive check finds
// the bucket of the current script in a false-positive table (one binary
// search over the table's script endings) and runs only that bucket's
// entries over the checked value; "***" is the bucket of every script that
// has none of its own.
//
// Both run on every intercepted call: fixed stack buffers, nothing copied
// that need not be, no allocation. The records they follow were checked to
// lie inside the loaded region when the rules copy was loaded.
#include <pcre.h>
#include <string.h>

#include "context/call_view.h"
#include "rules/recognizer.h"
#include "rules/global_copy.h"
#include "rules/records.h"
#include "util/path_resolve.h"
#include "util/pcre_run.h"
#include "vrn/recognizer.h"
#include "vrn/set.h"
#include "vrn/util.h"

namespace vrn {
namespace {

// Options of every false-positive pattern run.
constexpr int kFpOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
// Parameters of this length or shorter are never target hits.
constexpr size_t kMinTargetParamLength = 4;
// The key of the bucket that answers for every script.
constexpr char kWildcardKey[] = "***";

// Ending search over `len` bytes of `text`. The set compares from the end
// and takes a 32-bit length: a longer text is searched through its last
// 4 GiB, which is where every ending lies.
int find_ending(const rev_ordered_set* set, const char* text, size_t len) {
  if (len > UINT32_MAX) {
    text += len - UINT32_MAX;
    len = UINT32_MAX;
  }
  return vrn_rev_ordered_find_partial(set, text, static_cast<uint32_t>(len));
}


enum class EmptyEntries { test, skip };

// Walks one bucket's entries in list order; true at the first entry that
// takes the value for a false positive.
// A known harmless value is a match; a run that cannot decide is not one, so
// the rule it would veto fires. `run` false: no pattern is run (a value of
// no valid length).
bool bucket_matches(const rule* e, const char* value, size_t len, bool run, EmptyEntries empty) {
  for (; e != nullptr; e = e->next) {
    const char* text = e->pattern_text;
    if (text == nullptr) continue;
    if (text[0] == 'A') {
      // An empty-value entry: never run as a pattern.
      if (empty == EmptyEntries::test && value != nullptr && value[0] == '\0') return true;
      continue;
    }
    if (run && e->pattern_size > 0 &&
        pcre_holds(pcre_run(e->pattern, e->pattern_extra, value, len, kFpOptions), false))
      return true;
  }
  return false;
}

}  // namespace

int target_detection(const context::CallView& call, const char* path, const rev_ordered_set* set) {
  if (path == nullptr || set == nullptr) return 0;
  char dir[kPathMax];
  call.script_dir(dir, "/");  // relative paths resolve against it
  char real[kPathMax];
  // An unresolvable path (missing file, or too long to resolve) is looked
  // up as it was given, whatever its length: it is searched in place.
  const char* resolved =
      vrn_translate_to_real_path(path, dir, real, static_cast<int>(sizeof real)) == 0 ? real : path;
  size_t len = strlen(resolved);
  if (find_ending(set, resolved, len) >= 0) return 1;
  const void* slash = memrchr(resolved, '/', len);
  if (slash == nullptr) return 0;
  size_t cut = static_cast<size_t>(static_cast<const char*>(slash) - resolved);
  return find_ending(set, resolved, cut) >= 0 ? 1 : 0;
}

bool param_target_hit(const context::CallView& call) {
  const rev_ordered_set* targets = global_copy::target_map();
  if (targets == nullptr) return false;
  for (int i = 0; i < call.count; ++i) {
    const context::CallText& p = call.param(i);
    if (p.len > kMinTargetParamLength && target_detection(call, p.ptr, targets) == 1) return true;
  }
  return false;
}

bool false_positive(const context::CallView& call, const char* value, size_t len, int use_wildcard,
                    const fp_table* table, bool run) {
  if (table == nullptr) return false;
  int k = find_ending(&table->keys, call.script.ptr, call.script.len);
  if (k >= 0) {
    if (const rule* head = fp_bucket(table, k)) {
      // The script's own bucket decides alone.
      return bucket_matches(head, value, len, run, EmptyEntries::test);
    }
  }
  if (use_wildcard == 0) return false;
  int w = vrn_rev_ordered_find_partial(&table->keys, kWildcardKey, sizeof kWildcardKey - 1);
  if (w < 0) return false;
  return bucket_matches(fp_bucket(table, w), value, len, run, EmptyEntries::skip);
}

}  // namespace vrn

using namespace vrn;

extern "C" VRN_API int vrn_target_detection_by_map_reverse(const char* path,
                                                           const rev_ordered_set* set) {
  return target_detection(context::view_of_call(), path, set);
}

extern "C" VRN_API int vrn_target_fpa_postivie_detection_by_map_reverse(void) {
  return param_target_hit(context::view_of_call()) ? 1 : 0;
}

extern "C" VRN_API int vrn_check_fp_inner(const char* value, int len, int use_wildcard,
                                          const fp_table* table) {
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  return false_positive(context::view_of_call(), value, n, use_wildcard, table, len >= 0) ? 1 : 0;
}

extern "C" VRN_API int vrn_check_fp(const char* value, int len, int use_wildcard) {
  const fp_table* table = global_copy::global_fp_table();
  if (table == nullptr) return 0;
  return vrn_check_fp_inner(value, len, use_wildcard, table);
}
