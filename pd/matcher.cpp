// The signature matcher. For one intercepted call and one function entry of
// the pd database it builds the bit set in three stages (Hyperscan scans of
// the call's inputs, the heuristic filters of word 0, the entry's
// exceptions) and then takes the first rule, in file order, that the bit set
// covers, that belongs to the asked chain, whose level is high enough and
// that the whitelist does not exempt.
//
// The bit set lives on the stack and starts as the mapped template (under
// an entry's rule index only its non-zero words are copied, see
// pd::BitSet); the mapping is only read. Nothing here allocates: the rule
// index is built on an entry's first check, in rule_index.cpp.
#include "pd/matcher.h"

#include <hs/hs_runtime.h>
#include <limits.h>
#include <pcre.h>
#include <string.h>

#include "context/params.h"
#include "context/script.h"
#include "context/settings.h"
#include "pd/rule_index.h"
#include "pd/scan_memo.h"
#include "rules/script_entry.h"
#include "rules/whitelist.h"
#include "util/pcre_run.h"
#include "vrn/exclusion.h"
#include "vrn/stats.h"
#include "vrn/util.h"

namespace vrn {

namespace {

namespace mb = match_bits;

// A confirmation runs over the whole subject, anchored at its first byte.
constexpr int kConfirmOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
// What the exclusion and domain callbacks return to end a scan.
constexpr int kEndScan = -3;
// The domain buffer of the domain scan.
constexpr size_t kDomainBufferSize = 256;

// ---- Confirmation -------------------------------------------------------

// Whether a match of pattern `id` counts, and the bit it stands for. An id
// below confirm_base is its own bit; one at or above it counts when its
// stored pattern confirms it. A malformed file can report an id below
// confirm_base outside the bit set, or one whose confirmation record is none
// or fails the loader's record check: such a match is ignored.
bool confirmed(unsigned int id, scan_context* c, uint32_t* bit) {
  const pd_header* h = pd::header();
  if (h == nullptr) return false;
  if (id < h->confirm_base) {
    if (id >= 64ULL * static_cast<uint64_t>(h->word_count)) return false;
    *bit = id;
    return true;
  }
  for (unsigned i = 0; i < c->memo_count; i++) {
    if (c->memo_id[i] == id) {
      *bit = c->memo_bit[i];
      return c->memo_confirmed[i];
    }
  }
  const pd_confirm* rec = pd::confirm_record(id);
  bool ok = false;
  if (rec != nullptr && c->length <= static_cast<uint64_t>(INT_MAX)) {
    ok = pcre_run(pd::confirm_pattern(rec), pd::confirm_extra(rec), c->subject, static_cast<int>(c->length),
                  kConfirmOptions) > 0;
  }
  *bit = ok ? rec->bit : 0;  // below 64 * word_count: part of the record check
  if (c->memo_count < scan_context::kConfirmMemo) {
    c->memo_id[c->memo_count] = id;
    c->memo_confirmed[c->memo_count] = ok;
    c->memo_bit[c->memo_count] = *bit;
    c->memo_count++;
  }
  return ok;
}

// ---- Scans --------------------------------------------------------------

// What the steps of one call read and write.
struct Call {
  const pd_header* header;
  hs_scratch_t* scratch;
  const pd_func_entry* entry;
  uint64_t flags;
  pd::BitSet bits;  // match_bits
  int count;        // parameters looked at: at most 10
  const char* script;
  uint64_t script_len;

  const char* param(int i) const { return context::param_value(i); }
  uint32_t param_len(int i) const {
    int n = context::param_length(i);
    if (n < 0) return 0;
    return static_cast<size_t>(n) > context::kParamValueMax ? context::kParamValueMax : static_cast<uint32_t>(n);
  }
  bool has(uint64_t flag) const { return (flags & flag) != 0; }
};

// The context of one scan of `length` bytes of `text` into the call's bit
// set; its confirmation memo starts empty.
scan_context context_for(const Call& c, const char* text, uint32_t length) {
  scan_context ctx;
  ctx.match_bits = c.bits.words;
  ctx.subject = text;
  ctx.length = length;
  ctx.valid_words = c.bits.valid;
  return ctx;
}

// Scans `length` bytes of `text` with `db` (none: nothing is scanned),
// writing into the call's bit set. False when the scan did not run or
// failed (no image, no scratch, a runtime error) or a callback ended it; the
// loops over the parameters stop then.
bool scan(const Call& c, const hs_database_t* db, const char* text, uint32_t length, match_event_handler on_match) {
  if (db == nullptr || c.scratch == nullptr) return false;
  scan_context ctx = context_for(c, text, length);
  return hs_scan(db, text, length, 0, c.scratch, on_match, &ctx) == HS_SUCCESS;
}

// The script name's signature scan, through the scan memo: the name is the
// same for every call of a request, so from the second call on each
// entry's scan of it is answered by the bits it set the first time. (A
// parameter or the data is often new, and a memo miss - hash, lookup,
// store - costs about a third of a short scan, so they are scanned
// directly.)
void scan_script(const Call& c, const hs_database_t* db) {
  if (db == nullptr || c.scratch == nullptr) return;
  const uint32_t length = static_cast<uint32_t>(c.script_len);
  const pd::MemoKey key = pd::memo_key(db, c.script, length);
  const uint32_t* kept;
  uint32_t n;
  if (pd::memo_find(key, &kept, &n)) {
    for (uint32_t i = 0; i < n; i++) c.bits.set_bit(kept[i]);
    return;
  }
  uint32_t noted[pd::kMemoBitsMax];
  scan_context ctx = context_for(c, c.script, length);
  if (key.usable) {
    ctx.record = noted;
    ctx.record_cap = pd::kMemoBitsMax;
  }
  const uint64_t limit_hits = vrn_pcre_limit_hits();
  if (hs_scan(db, c.script, length, 0, c.scratch, match_set_index, &ctx) != HS_SUCCESS) return;
  if (key.usable && !ctx.record_full && vrn_pcre_limit_hits() == limit_hits) {
    pd::memo_store(key, noted, ctx.record_count);
  }
}

// The five per-entry databases.
void scan_inputs(const Call& c, const char* data, uint64_t length) {
  if (c.has(mb::kFlagScanData)) {
    // hs_scan takes a 32-bit length; the data is scanned that far.
    uint32_t n = data != nullptr ? static_cast<uint32_t>(length) : 0;
    scan(c, pd::database(c.entry->data_db_off), data != nullptr ? data : "", n, match_set_index);
  }
  if (c.has(mb::kFlagScanParams) && c.count > 0) {
    const hs_database_t* db = pd::database(c.entry->params_db_off);
    for (int i = 0; i < c.count && db != nullptr; i++) {
      if (!scan(c, db, c.param(i), c.param_len(i), match_set_index)) break;
    }
  }
  if (c.has(mb::kFlagScanScript) && c.script_len > 0) scan_script(c, pd::database(c.entry->script_db_off));
  if (c.has(mb::kFlagScanParam0) && c.count > 0) {
    scan(c, pd::database(c.entry->param0_db_off), c.param(0), c.param_len(0), match_set_index);
  }
  if (c.has(mb::kFlagScanParam1) && c.count > 1) {
    scan(c, pd::database(c.entry->param1_db_off), c.param(1), c.param_len(1), match_set_index);
  }
}

// ---- Filters ------------------------------------------------------------

// Parameters against the exclusion database, up to the first confirmed
// match; then the script name.
void filter_exclusion(const Call& c) {
  bool args = c.has(mb::kFlagExclusionArgs) && c.count > 0;
  bool script = c.has(mb::kFlagExclusionScript) && c.script_len > mb::kShortText;
  if (!args && !script) return;
  const hs_database_t* db = pd::database(c.header->exclusion_db_off);
  if (db == nullptr) return;
  if (args) {
    for (int i = 0; i < c.count; i++) {
      if (c.param_len(i) <= mb::kShortText) continue;
      if (!scan(c, db, c.param(i), c.param_len(i), match_set_index_exclude_list_args)) break;
    }
  }
  if (script) scan(c, db, c.script, static_cast<uint32_t>(c.script_len), match_set_index_exclude_list_script);
}

// The domain of each parameter against the domain database, up to the
// first confirmed match.
void filter_domain(const Call& c) {
  if (!c.has(mb::kFlagDomain) || c.count <= 0) return;
  const hs_database_t* db = pd::database(c.header->domain_db_off);
  if (db == nullptr) return;
  char domain[kDomainBufferSize];
  memset(domain, 0, sizeof domain);
  for (int i = 0; i < c.count; i++) {
    if (c.param_len(i) <= mb::kShortText) continue;
    vrn_extract_domain_name(c.param(i), domain);
    domain[sizeof domain - 1] = '\0';
    uint32_t n = static_cast<uint32_t>(strnlen(domain, sizeof domain));
    if (!scan(c, db, domain, n, match_set_index_domain_blak_list_args)) break;
  }
}

void filter_mail(const Call& c) {
  if (!c.has(mb::kFlagMail)) return;
  if (vrn_check_mail_heuristic(pd::resolve_as<char>(c.entry->name_off)) != 0) c.bits.words[0] |= mb::kMailPort;
}

// Only for the header's open entry: a mode of exactly "r" or "rb" is a read.
void filter_open_mode(const Call& c) {
  if (!c.has(mb::kFlagOpenMode) || c.count <= 1) return;
  if (pd::resolve(c.header->open_entry_off, 1) != c.entry) return;
  uint32_t n = c.param_len(1);
  const char* mode = c.param(1);
  if ((n == 1 && mode[0] == 'r') || (n == 2 && mode[0] == 'r' && mode[1] == 'b')) {
    c.bits.words[0] &= ~mb::kNotReadMode;
  }
}

// A parameter that names a file marked in the malware directory.
void filter_danger_mark(const Call& c) {
  if (!c.has(mb::kFlagDangerMark)) return;
  if (context::malware_dir_path() == nullptr || c.script_len == 0 || c.count <= 0) return;
  int fd = context::malware_dir_fd();
  for (int i = 0; i < c.count; i++) {
    if (c.param_len(i) == 0) continue;
    if (vrn_check_if_file_marked_as_danger(c.param(i), c.script, fd) != 0) {
      c.bits.words[0] |= mb::kDangerMark;
      return;
    }
  }
}

// Bit 0x4000: a danger mark, else the administrator's exclusion list (which
// is consulted only when no mark was found).
void filter_file_test(const Call& c) {
  if (!c.has(mb::kFlagFileTest)) return;
  if ((c.bits.words[0] & mb::kDangerMark) != 0 || vrn_check_exclude_list() != 0) c.bits.words[0] |= mb::kFileTest;
}

void apply_filters(const Call& c) {
  filter_exclusion(c);
  filter_domain(c);
  filter_mail(c);
  filter_open_mode(c);
  filter_danger_mark(c);
  filter_file_test(c);
}

// ---- Rule walk ----------------------------------------------------------

const pd_rule* find_rule(const Call& c, const pd::RuleIndex* ix, int32_t min_level, uint32_t chain_id) {
  pd::RuleQuery q;
  q.min_level = min_level;
  q.chain_id = chain_id;
  q.exempt = whitelist_exempts;
  q.exempt_ctx = script_entry::cur_script_whitelist();
  return pd::first_passing_rule(c.entry, ix, c.bits, q);
}

void call_for(Call* c, const pd_func_entry* entry, pd::BitSet bits) {
  c->header = pd::header();
  c->scratch = pd::scratch();
  c->entry = entry;
  c->flags = entry->flags;
  c->bits = bits;
  int count = context::param_count();
  c->count = count < 0 ? 0 : (count > context::kParamMax ? context::kParamMax : count);
  c->script = context::cur_php_fname();
  uint64_t n = context::cur_php_fname_len();  // its length up to the NUL
  c->script_len = n < context::kScriptNameMax ? n : context::kScriptNameMax - 1;
}

}  // namespace

// ---- Callbacks ----------------------------------------------------------

int match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  auto* c = static_cast<scan_context*>(ctx);
  uint32_t bit;
  if (!confirmed(id, c, &bit)) return 0;
  pd::BitSet{c->match_bits, c->valid_words}.set_bit(bit);
  if (c->record != nullptr) {
    for (uint32_t i = 0; i < c->record_count; i++) {
      if (c->record[i] == bit) return 0;
    }
    if (c->record_count < c->record_cap) {
      c->record[c->record_count++] = bit;
    } else {
      c->record_full = true;
    }
  }
  return 0;
}

int match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                      void* ctx) {
  auto* c = static_cast<scan_context*>(ctx);
  uint32_t bit;
  if (!confirmed(id, c, &bit)) return 0;
  c->match_bits[0] = (c->match_bits[0] & ~mb::kExclusionArgsMiss) | mb::kExclusionArgsHit;
  return kEndScan;
}

int match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                        void* ctx) {
  auto* c = static_cast<scan_context*>(ctx);
  uint32_t bit;
  if (confirmed(id, c, &bit)) c->match_bits[0] &= ~mb::kExclusionScriptMiss;
  return 0;
}

int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                          void* ctx) {
  auto* c = static_cast<scan_context*>(ctx);
  uint32_t bit;
  if (!confirmed(id, c, &bit)) return 0;
  c->match_bits[0] |= mb::kDomainListed;
  return kEndScan;
}

// ---- The matcher --------------------------------------------------------

const pd_rule* match_rules(const pd_func_entry* entry, const char* data, uint64_t length, int32_t min_level,
                           uint32_t chain_id, uint64_t* word0_out) {
  const pd::RuleIndex* ix = nullptr;
  if (!pd::known_entry(entry, &ix)) {
    if (word0_out != nullptr) *word0_out = 0;
    return nullptr;
  }
  uint64_t words[kMaxWordCount];  // word_count of them are used (checked at load)
  uint64_t valid[pd::kWordMapSize];
  pd::BitSet bits{words, valid};
  pd::start_bits(ix, bits);
  Call c;
  call_for(&c, entry, bits);
  words[0] |= c.flags & mb::kCopiedFlags;

  scan_inputs(c, data, length);
  apply_filters(c);
  pd::apply_exceptions(entry, ix, bits);
  const pd_rule* r = find_rule(c, ix, min_level, chain_id);
  if (r == nullptr && word0_out != nullptr) *word0_out = words[0];
  return r;
}

}  // namespace vrn
