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

#include "context/params.h"
#include "context/script.h"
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
constexpr int kMinTargetParamLength = 4;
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
bool bucket_matches(const rule* e, const char* value, int len, EmptyEntries empty) {
  for (; e != nullptr; e = e->next) {
    const char* text = e->pattern_text;
    if (text == nullptr) continue;
    if (text[0] == 'A') {
      // An empty-value entry: never run as a pattern.
      if (empty == EmptyEntries::test && value != nullptr && value[0] == '\0') return true;
      continue;
    }
    if (e->pattern_size > 0 && pcre_run(e->pattern, e->pattern_extra, value, len, kFpOptions) > 0)
      return true;
  }
  return false;
}

}  // namespace
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API int vrn_target_detection_by_map_reverse(const char* path,
                                                           const rev_ordered_set* set) {
  if (path == nullptr || set == nullptr) return 0;
  char dir[kPathMax];
  context::cur_script_dir(dir, "/");  // relative paths resolve against it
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

extern "C" VRN_API int vrn_target_fpa_postivie_detection_by_map_reverse(void) {
  const rev_ordered_set* targets = global_copy::target_map();
  int count = context::param_count();
  if (targets == nullptr || count <= 0) return 0;
  for (int i = 0; i < count && i < context::kParamMax; ++i) {
    if (context::param_length(i) > kMinTargetParamLength &&
        vrn_target_detection_by_map_reverse(context::param_value(i), targets) == 1)
      return 1;
  }
  return 0;
}

extern "C" VRN_API int vrn_check_fp_inner(const char* value, int len, int use_wildcard,
                                          const fp_table* table) {
  if (table == nullptr) return 0;
  int k = find_ending(&table->keys, context::cur_php_fname(), context::cur_php_fname_len());
  if (k >= 0) {
    if (const rule* head = fp_bucket(table, k)) {
      // The script's own bucket decides alone.
      return bucket_matches(head, value, len, EmptyEntries::test) ? 1 : 0;
    }
  }
  if (use_wildcard == 0) return 0;
  int w = vrn_rev_ordered_find_partial(&table->keys, kWildcardKey, sizeof kWildcardKey - 1);
  if (w < 0) return 0;
  return bucket_matches(fp_bucket(table, w), value, len, EmptyEntries::skip) ? 1 : 0;
}

extern "C" VRN_API int vrn_check_fp(const char* value, int len, int use_wildcard) {
  const fp_table* table = global_copy::global_fp_table();
  if (table == nullptr) return 0;
  return vrn_check_fp_inner(value, len, use_wildcard, table);
}
