// The signature matcher. For one intercepted call and one function entry of
// the pd database it builds the bit set in three stages (Hyperscan scans of
// the call's inputs, the heuristic filters of word 0, the entry's
// exceptions) and then takes the first rule, in file order, that the bit set
// covers, that belongs to the asked chain, whose level is high enough and
// that the whitelist does not exempt.
//
// Every input comes from the call's view (context/call_view.h): parameters
// and data are scanned whole, however long, and a confirmation runs over the
// whole subject. Where an input cannot be judged exactly, the matcher takes
// the answer that refuses, counts it (vrn_pcre_limit_hits) and marks the
// check (vrn_last_check_limit_hit):
// - a confirmation run that hits a PCRE limit, or whose subject is longer
//   than PCRE takes, confirms its signature (for the entry's own databases
//   and the domain database), so a padded input cannot pass a signature by
//   exhausting its budget;
// - in the exclusion database, such a run makes both parameter conditions
//   hold (0x80 set, 0x100 kept) and keeps the script's 0x200: the
//   exclusion-list conditions hold, as the rule sources use them;
// - an input longer than a Hyperscan scan takes (4 GiB) is not scanned in
//   part: it counts as matching every signature (every bit outside word 0;
//   the runtime cannot tell which bits one database stands for), or, against
//   the exclusion database, as excluded.
//
// The bit set lives on the stack and starts as the mapped template (under
// an entry's rule index only its non-zero words are copied, see
// pd::BitSet); the mapping is only read. Nothing here allocates: the rule
// index is built on an entry's first check, in rule_index.cpp.
#include "pd/matcher.h"

#include <hs/hs_runtime.h>
#include <pcre.h>
#include <string.h>

#include "pd/scan_memo.h"
#include "rules/whitelist.h"
#include "inspection/file_checks.h"
#include "util/pcre_run.h"
#include "vrn/exclusion.h"
#include "vrn/stats.h"
#include "vrn/util.h"
#include "exclusion/exclusion_list.h"
#include "inspection/call_heuristics.h"

namespace vrn {

namespace {

namespace mb = match_bits;
using context::CallText;
using context::CallView;

// A confirmation runs over the whole subject, anchored at its first byte.
constexpr int kConfirmOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
// What the exclusion and domain callbacks return to end a scan.
constexpr int kEndScan = -3;
// The domain buffer of the domain scan.
constexpr size_t kDomainBufferSize = 256;
// The longest input one Hyperscan block scan takes.
constexpr uint64_t kScanMax = UINT32_MAX;

// The context of every scan: the bit set the callbacks write, and the text
// being scanned (what a confirmation pattern runs over).
struct scan_context {
  pd::BitSet bits;
  const char* subject;
  size_t length;
  // Pattern ids whose confirmation already ran over this subject, with the
  // answer: a confirmation ignores Hyperscan's offsets, so its answer for a
  // pattern reported again (once per match end) cannot change. The first
  // kConfirmMemo ids are kept; later ones run each time.
  static constexpr unsigned kConfirmMemo = 16;
  struct Confirmed {
    uint32_t id;
    uint32_t bit;
    int answer;  // 1 confirmed, 0 not, kPcreLimitHit undecided
  };
  unsigned memo_count = 0;
  Confirmed memo[kConfirmMemo];
  // When not null, match_set_index also notes each distinct bit it sets
  // here, up to record_cap; one more sets record_full.
  uint32_t* record = nullptr;
  uint32_t record_count = 0;
  uint32_t record_cap = 0;
  bool record_full = false;
};

// ---- Confirmation -------------------------------------------------------

// Whether a match of pattern `id` counts (1), does not (0), or could not be
// decided (kPcreLimitHit: the confirmation hit a PCRE limit), and the bit it
// stands for. An id below confirm_base is its own bit; one at or above it
// counts when its stored pattern confirms it. A malformed file can report an
// id below confirm_base outside the bit set, or one whose confirmation
// record is none or fails the loader's record check: such a match is
// ignored.
int confirm(unsigned int id, scan_context* c, uint32_t* bit) {
  const pd_header* h = pd::header();
  if (h == nullptr) return 0;
  if (id < h->confirm_base) {
    if (id >= 64ULL * static_cast<uint64_t>(h->word_count)) return 0;
    *bit = id;
    return 1;
  }
  for (unsigned i = 0; i < c->memo_count; i++) {
    if (c->memo[i].id == id) {
      *bit = c->memo[i].bit;
      return c->memo[i].answer;
    }
  }
  const pd_confirm* rec = pd::confirm_record(id);
  int answer = 0;
  if (rec != nullptr) {
    int rc = pcre_run(pd::confirm_pattern(rec), pd::confirm_extra(rec), c->subject, c->length,
                      kConfirmOptions);
    answer = rc > 0 ? 1 : (rc == kPcreLimitHit ? kPcreLimitHit : 0);
  }
  *bit = answer != 0 ? rec->bit : 0;  // below 64 * word_count: part of the record check
  if (c->memo_count < scan_context::kConfirmMemo) c->memo[c->memo_count++] = {id, *bit, answer};
  return answer;
}

// ---- Callbacks ----------------------------------------------------------

// The five per-entry databases: sets the bit a counted (or undecided) match
// stands for; returns 0.
int match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  auto* c = static_cast<scan_context*>(ctx);
  uint32_t bit;
  if (confirm(id, c, &bit) == 0) return 0;
  c->bits.set_bit(bit);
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

// Parameter against the exclusion database: word 0 loses 0x100 and gains
// 0x80; returns -3, ending the scan. Undecided: 0x80 set and 0x100 kept (both
// parameter conditions hold), and the scan goes on.
int match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                      void* ctx) {
  auto* c = static_cast<scan_context*>(ctx);
  uint32_t bit;
  int answer = confirm(id, c, &bit);
  if (answer == 0) return 0;
  if (answer == kPcreLimitHit) {
    c->bits.words[0] |= mb::kExclusionArgsHit;
    return 0;
  }
  c->bits.words[0] = (c->bits.words[0] & ~mb::kExclusionArgsMiss) | mb::kExclusionArgsHit;
  return kEndScan;
}

// Script name against the exclusion database: word 0 loses 0x200 (kept when
// undecided: the script condition holds); returns 0.
int match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                        void* ctx) {
  auto* c = static_cast<scan_context*>(ctx);
  uint32_t bit;
  if (confirm(id, c, &bit) == 1) c->bits.words[0] &= ~mb::kExclusionScriptMiss;
  return 0;
}

// Parameter domain against the domain database: word 0 gains 0x400 (also
// when undecided); returns -3, ending the scan.
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                          void* ctx) {
  auto* c = static_cast<scan_context*>(ctx);
  uint32_t bit;
  if (confirm(id, c, &bit) == 0) return 0;
  c->bits.words[0] |= mb::kDomainListed;
  return kEndScan;
}

// ---- Scans --------------------------------------------------------------

// What the steps of one call read and write.
struct Call {
  const CallView& v;
  const pd_header* header;
  hs_scratch_t* scratch;
  const pd_func_entry* entry;
  uint64_t flags;
  pd::BitSet bits;  // match_bits

  bool has(uint64_t flag) const { return (flags & flag) != 0; }
};

// The context of one scan of `text` into the call's bit set; its
// confirmation memo starts empty.
scan_context context_for(const Call& c, const CallText& text) {
  scan_context ctx;
  ctx.bits = c.bits;
  ctx.subject = text.ptr;
  ctx.length = text.len;
  return ctx;
}

// An input too long to scan whole counts as matching every signature: every
// bit outside word 0 is set.
void judge_as_matching(const Call& c) {
  note_limit_hit();
  for (int32_t w = 1; w < c.header->word_count; w++) {
    for (uint32_t b = 0; b < 64; b++) c.bits.set_bit(static_cast<uint32_t>(w) * 64 + b);
  }
}

// Scans `text` whole with `db` (none: nothing is scanned), writing into the
// call's bit set. False when the scan did not run or failed (no image, no
// scratch, a runtime error) or a callback ended it; the loops over the
// parameters stop then.
bool scan(const Call& c, const hs_database_t* db, const CallText& text, match_event_handler on_match) {
  if (db == nullptr || c.scratch == nullptr) return false;
  if (text.len > kScanMax) {
    if (on_match == match_set_index) {
      judge_as_matching(c);
    } else if (on_match == match_set_index_exclude_list_args) {
      note_limit_hit();
      c.bits.words[0] |= mb::kExclusionArgsHit;
    }
    return true;
  }
  scan_context ctx = context_for(c, text);
  return hs_scan(db, text.ptr, static_cast<unsigned int>(text.len), 0, c.scratch, on_match, &ctx) ==
         HS_SUCCESS;
}

// The script name's signature scan, through the scan memo: the name is the
// same for every call of a request, so from the second call on each
// entry's scan of it is answered by the bits it set the first time. (A
// parameter or the data is often new, and a memo miss - hash, lookup,
// store - costs about a third of a short scan, so they are scanned
// directly.)
void scan_script(const Call& c, const hs_database_t* db) {
  if (db == nullptr || c.scratch == nullptr) return;
  const CallText& script = c.v.script;  // below kPathMax bytes
  const uint32_t length = static_cast<uint32_t>(script.len);
  const pd::MemoKey key = pd::memo_key(db, script.ptr, length);
  const uint32_t* kept;
  uint32_t n;
  if (pd::memo_find(key, &kept, &n)) {
    for (uint32_t i = 0; i < n; i++) c.bits.set_bit(kept[i]);
    return;
  }
  uint32_t noted[pd::kMemoBitsMax];
  scan_context ctx = context_for(c, script);
  if (key.usable) {
    ctx.record = noted;
    ctx.record_cap = pd::kMemoBitsMax;
  }
  const uint64_t limit_hits = vrn_pcre_limit_hits();
  if (hs_scan(db, script.ptr, length, 0, c.scratch, match_set_index, &ctx) != HS_SUCCESS) return;
  if (key.usable && !ctx.record_full && vrn_pcre_limit_hits() == limit_hits) {
    pd::memo_store(key, noted, ctx.record_count);
  }
}

// The five per-entry databases.
void scan_inputs(const Call& c) {
  const CallView& v = c.v;
  if (c.has(mb::kFlagScanData)) scan(c, pd::database(c.entry->data_db_off), v.data, match_set_index);
  if (c.has(mb::kFlagScanParams) && v.count > 0) {
    const hs_database_t* db = pd::database(c.entry->params_db_off);
    for (int i = 0; i < v.count && db != nullptr; i++) {
      if (!scan(c, db, v.param(i), match_set_index)) break;
    }
  }
  if (c.has(mb::kFlagScanScript) && v.has_script()) scan_script(c, pd::database(c.entry->script_db_off));
  if (c.has(mb::kFlagScanParam0) && v.count > 0) {
    scan(c, pd::database(c.entry->param0_db_off), v.param(0), match_set_index);
  }
  if (c.has(mb::kFlagScanParam1) && v.count > 1) {
    scan(c, pd::database(c.entry->param1_db_off), v.param(1), match_set_index);
  }
}

// ---- Filters ------------------------------------------------------------

// Parameters against the exclusion database, up to the first confirmed
// match; then the script name.
void filter_exclusion(const Call& c) {
  const CallView& v = c.v;
  bool args = c.has(mb::kFlagExclusionArgs) && v.count > 0;
  bool script = c.has(mb::kFlagExclusionScript) && v.script.len > mb::kShortText;
  if (!args && !script) return;
  const hs_database_t* db = pd::database(c.header->exclusion_db_off);
  if (db == nullptr) return;
  if (args) {
    for (int i = 0; i < v.count; i++) {
      if (v.param(i).len <= mb::kShortText) continue;
      if (!scan(c, db, v.param(i), match_set_index_exclude_list_args)) break;
    }
  }
  if (script) scan(c, db, v.script, match_set_index_exclude_list_script);
}

// The domain of each parameter against the domain database, up to the
// first confirmed match.
void filter_domain(const Call& c) {
  const CallView& v = c.v;
  if (!c.has(mb::kFlagDomain) || v.count <= 0) return;
  const hs_database_t* db = pd::database(c.header->domain_db_off);
  if (db == nullptr) return;
  char domain[kDomainBufferSize];
  memset(domain, 0, sizeof domain);
  for (int i = 0; i < v.count; i++) {
    if (v.param(i).len <= mb::kShortText) continue;
    vrn_extract_domain_name(v.param(i).ptr, domain);
    domain[sizeof domain - 1] = '\0';
    CallText text{domain, strnlen(domain, sizeof domain)};
    if (!scan(c, db, text, match_set_index_domain_blak_list_args)) break;
  }
}

void filter_mail(const Call& c) {
  if (!c.has(mb::kFlagMail)) return;
  if (mail_heuristic(c.v, pd::resolve_as<char>(c.entry->name_off)) != 0) c.bits.words[0] |= mb::kMailPort;
}

// The port-25 step: the same port reading as the mail heuristic, 25 alone.
void filter_smtp(const Call& c) {
  if (!c.has(mb::kFlagSmtp)) return;
  if (smtp_port_heuristic(c.v, pd::resolve_as<char>(c.entry->name_off)) != 0) c.bits.words[0] |= mb::kSmtpPort;
}

// Only for the header's open entry: a mode of exactly "r" or "rb" is a read.
void filter_open_mode(const Call& c) {
  if (!c.has(mb::kFlagOpenMode) || c.v.count <= 1) return;
  if (pd::resolve(c.header->open_entry_off, 1) != c.entry) return;
  if (context::is_read_mode(c.v.param(1))) c.bits.words[0] &= ~mb::kNotReadMode;
}

// A parameter that names a file marked in the malware directory.
void filter_danger_mark(const Call& c) {
  if (c.has(mb::kFlagDangerMark) && some_param_marked_dangerous(c.v)) c.bits.words[0] |= mb::kDangerMark;
}

// Bit 0x4000: a danger mark, else the administrator's exclusion list (which
// is consulted only when no mark was found).
void filter_file_test(const Call& c) {
  if (!c.has(mb::kFlagFileTest)) return;
  if ((c.bits.words[0] & mb::kDangerMark) != 0 || exclusion::exclude_list_hit(c.v)) {
    c.bits.words[0] |= mb::kFileTest;
  }
}

void apply_filters(const Call& c) {
  filter_exclusion(c);
  filter_domain(c);
  filter_mail(c);
  filter_smtp(c);
  filter_open_mode(c);
  filter_danger_mark(c);
  filter_file_test(c);
}

}  // namespace

// ---- The matcher --------------------------------------------------------

const pd_rule* match_rules(const CallView& call, const pd_func_entry* entry, const pd::RuleIndex* ix,
                           int32_t min_level, uint32_t chain_id, uint64_t* word0_out) {
  uint64_t words[kMaxWordCount];  // word_count of them are used (checked at load)
  uint64_t valid[pd::kWordMapSize];
  pd::BitSet bits{words, valid};
  pd::start_bits(ix, bits);
  const Call c{call, pd::header(), pd::scratch(), entry, entry->flags, bits};
  words[0] |= c.flags & mb::kCopiedFlags;

  scan_inputs(c);
  apply_filters(c);
  pd::apply_exceptions(entry, ix, bits);
  pd::RuleQuery q;
  q.min_level = min_level;
  q.chain_id = chain_id;
  q.exempt = whitelist_exempts;
  q.exempt_ctx = call.script_whitelist;
  const pd_rule* r = pd::first_passing_rule(entry, ix, bits, q);
  if (r == nullptr && word0_out != nullptr) *word0_out = words[0];
  return r;
}

}  // namespace vrn
