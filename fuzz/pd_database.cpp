// Fuzzes the pd database loader: each input is installed as the database
// file and loaded; a file that loads is then read and scanned the way the
// matcher reads it, relying only on what the loader checked.
#include <hs/hs_runtime.h>
#include <pcre.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "pd/pd_database.h"
#include "util/atomic_file.h"
#include "util/coding.h"
#include "util/pcre_layout.h"
#include "vrn.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

struct Ctx {
  uint32_t confirm_base;
  uint64_t bit_limit;
  const char* subject;
  int length;
  uint64_t sum;
};

int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void* p) {
  auto* c = static_cast<Ctx*>(p);
  if (id < c->confirm_base) {
    if (id < c->bit_limit) c->sum += id;
    return 0;
  }
  const vrn::pd_confirm* rec = vrn::pd::confirm_record(id);
  if (rec == nullptr) return 0;
  // Compiled PCRE code cannot be validated by any reader, and a mutated
  // pattern's code can make pcre_exec read anywhere; the file's integrity is
  // the builder's. What the loader answers for is that the record, the whole
  // compiled block and its extra lie in the file: touch every byte of them.
  const unsigned char* pat = static_cast<const unsigned char*>(vrn::pd::confirm_pattern(rec));
  uint32_t size = vrn::load_u32(pat + vrn::pcre_layout::kSizeOffset);
  for (uint32_t i = 0; i < size; i++) c->sum += pat[i];
  if (const auto* extra = static_cast<const unsigned char*>(vrn::pd::confirm_extra(rec))) {
    for (size_t i = 0; i < sizeof(pcre_extra); i++) c->sum += extra[i];
  }
  c->sum += rec->bit;
  return 0;
}

void scan(uint64_t off, Ctx* c) {
  const hs_database_t* db = vrn::pd::database(off);
  if (db != nullptr && vrn::pd::scratch() != nullptr)
    hs_scan(db, c->subject, static_cast<unsigned>(c->length), 0, vrn::pd::scratch(), on_match, c);
}

void read_entry(const pd_func_entry* e, Ctx* c) {
  if (e == nullptr) return;
  if (const char* name = vrn::pd::resolve_as<char>(e->name_off)) c->sum += strlen(name);
  char info[3];
  vrn_pd_database_make_info(e, info);
  for (uint64_t db : {e->data_db_off, e->params_db_off, e->script_db_off, e->param0_db_off, e->param1_db_off})
    scan(db, c);
  int wc = vrn::pd::header()->word_count;
  const unsigned char* slot = vrn::pd::exception_list(e);
  while (auto* x = static_cast<const vrn::pd_exception*>(vrn::pd::next_record(&slot))) {
    if (static_cast<uint64_t>(x->bit) >= c->bit_limit) abort();
    for (int w = 0; w < wc; w++) c->sum += vrn::pd::mask_word(x, w);
  }
  slot = vrn::pd::rule_list(e);
  while (auto* r = static_cast<const vrn::pd_rule*>(vrn::pd::next_record(&slot))) {
    if (auto* ch = vrn::pd::resolve_as<vrn::pd_chain>(r->chain_off)) c->sum += ch->chain_id;
    if (auto* info_p = vrn::pd::resolve_as<unsigned char>(r->info_off)) c->sum += *info_p;
    for (int w = 0; w < wc; w++) c->sum += vrn::pd::mask_word(r, w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir;
  if (dir.empty()) {
    char templ[] = "/tmp/vrn-fuzz-pd-XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    dir = templ;
    vrn_set_data_directory(dir.c_str());
  }
  if (size > kMaxInput) return 0;
  vrn_pd_database_deinit();
  std::string path = dir + "/.rules.v2";
  if (!vrn::write_file_atomically(path.c_str(), data, size)) return 0;
  int loaded = vrn_pd_database_init();
  (void)strlen(vrn_last_load_error());
  if (loaded == 1) {
    (void)vrn_get_rule_count();
    const vrn::pd_header* h = vrn::pd::header();
    static const char subject[] = "eval(base64_decode($_POST['x'])) /tmp/a.php http://evil.example abc xxy";
    Ctx c{h->confirm_base, 64ULL * h->word_count, subject, static_cast<int>(sizeof subject - 1), 0};
    for (int w = 0; w < h->word_count; w++) c.sum += vrn::pd::template_word(w);
    scan(h->exclusion_db_off, &c);
    scan(h->domain_db_off, &c);
    read_entry(vrn::pd::resolve_as<pd_func_entry>(h->rinit_entry_off), &c);
    read_entry(vrn::pd::resolve_as<pd_func_entry>(h->open_entry_off), &c);
    const unsigned char* slot = vrn::pd::base() + vrn::kPdEntryListOffset;
    while (auto* e = static_cast<const pd_func_entry*>(vrn::pd::next_record(&slot))) read_entry(e, &c);
  }
  vrn_pd_database_deinit();
  return 0;
}
