// Fuzzes the checks a host calls on every intercepted call and request:
// vrn_pd_database_check, vrn_check_chain and vrn_check_chain_rinit, with the
// call's parameters, script name and data taken from the input. The rule
// files are made once by the builder in a temporary data directory: a pd
// database whose entries use every scan and filter (with confirmation
// patterns that nest repeats), and a rules copy with every kind of rule
// condition, script rules, a whitelist, a target set and false-positive
// tables; beside them a malware directory with a marker and a compiled
// exclusion list. The rules copy is loaded from its region dump and the pd
// database mapped beside it, so both kinds of check run in one process.
//
// Input: four header bytes, then fields of a 2-byte little-endian length
// and that many bytes (a short last field takes what is left):
//   byte 0  operation: 0 pd check, 1 rules-copy check, 2 request-init check,
//           3 request-init check with the pd database unloaded
//   byte 1  entry / function name choice
//   byte 2  min_level (signed)
//   byte 3  bit 0 log fallback, bit 1 RCE log mode, bit 2 no malware
//           directory, bit 3 counters active, bit 4 the fixed script name,
//           bits 5-7 chain id
//   fields  script name, data, then up to 12 parameters
#include <sanitizer/lsan_interface.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

constexpr size_t kMaxInput = 1 << 17;
const char kScript[] = "/var/www/site/index.php";
const char* const kFuncs[] = {"fopen", "mail", "fsockopen", "include", nullptr, "file_put_contents"};

PdDatabase pd_database() {
  PdDatabase d;
  d.sig = 3;
  d.word_count = 2;
  d.confirm_base = 1000;
  d.template_bits = {0x2 | 0x100 | 0x200 | 0x1000, 0};
  d.databases = {
      PdHsDatabase{{{"\\.php$", 5, 0}, {"eval\\(", 1000, 0}, {"passwd", 70, 0}}},  // parameters
      PdHsDatabase{{{"/uploads/", 9, 0}}},                                         // script
      PdHsDatabase{{{"base64_decode", 11, 0}, {"[ab]+c", 1001, 0}, {"zz", 1002, 0}}},  // data
      PdHsDatabase{{{"^/tmp/", 1, 0}}},                                            // exclusion
      PdHsDatabase{{{"evil\\.example", 2, 0}}},                                    // domain
  };
  d.exclusion_db = 3;
  d.domain_db = 4;
  d.confirms = {PdConfirm{71, ".*eval\\((a|b)*c", 0, std::nullopt}, PdConfirm{72, "(a|b)*c", 0, 50000},
                PdConfirm{0, "", 0, std::nullopt, true}};

  auto rule = [](uint32_t id, uint32_t kind, int32_t level, PdChain chain,
                 std::vector<uint64_t> masks) {
    PdRule r;
    r.rule_id = id;
    r.kind = kind;
    r.level = level;
    r.chain = chain;
    r.info = "i" + std::to_string(id);
    r.masks = std::move(masks);
    return r;
  };
  PdEntry fopen;
  fopen.name = "fopen";
  fopen.letter = 'f';
  fopen.flags = 0x1 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x4000;
  fopen.data_db = 2;
  fopen.params_db = 0;
  fopen.script_db = 1;
  fopen.param0_db = 0;
  fopen.param1_db = 0;
  fopen.exceptions = {PdException{11, {0x20, 0}}, PdException{63, {0, 1ULL << (72 - 64)}}};
  fopen.rules = {rule(90001, 0, 1, {0, 1}, {0x20 | 0x1000 | 0x4000, 0}),
                 rule(120001, 4, 0, {3, 0}, {0x800, 0}),
                 rule(7, 1, 2, {0, 1}, {0, 1ULL << (71 - 64)}),
                 rule(8, 2, 0, {5, 0}, {0x80 | 0x400, 1ULL << (70 - 64)}),
                 rule(9, 0, -5, {0, 1}, {1ULL << 9, 0})};
  PdEntry mail;
  mail.name = "mail";
  mail.letter = 'm';
  mail.flags = 0x800 | 0x2000;
  mail.rules = {rule(80000, 0, 0, {0, 1}, {0x800, 0}), rule(81000, 3, 0, {0, 1}, {0x2000, 0})};
  PdEntry include;
  include.name = "include";
  include.letter = -2;
  include.flags = 0x8 | 0x2000 | 0x4000;
  include.params_db = 0;
  include.rules = {rule(95000, 0, 0, {0, 1}, {0x4000, 0}), rule(95001, 0, 0, {2, 0}, {0x20, 0})};
  PdEntry nameless;
  nameless.flags = 0x10 | 0x4;
  nameless.script_db = 1;
  nameless.data_db = 2;
  nameless.exceptions = {PdException{1, {0}}};
  d.entries = {fopen, mail, include, nameless};
  d.open_entry = 0;
  d.rinit_entry = 2;
  return d;
}

RuleSpec rule_with(uint64_t id, const std::string& pattern) {
  RuleSpec r;
  r.id = id;
  r.pattern_text = pattern;
  r.pattern = Pattern{pattern, 0, id % 2 == 0};
  return r;
}

std::vector<RuleSpec> all_kinds_of_rules() {
  std::vector<RuleSpec> v;
  v.push_back(rule_with(1, "(a|b)*c"));
  RuleSpec prefix;
  prefix.id = 2;
  prefix.match_kind = 1;
  prefix.prefix = "<?php";
  prefix.fp_mode = 2;
  v.push_back(prefix);
  RuleSpec first;
  first.id = 3;
  first.match_kind = 9;
  first.first_char = 'e';
  first.flags = 1;
  v.push_back(first);
  RuleSpec danger = rule_with(4, ".");
  danger.file_check = 1;
  danger.use_suffix_set = 1;
  danger.suffix_set = {".php", ".phtml"};
  v.push_back(danger);
  RuleSpec either = rule_with(5, "[a-z]");
  either.file_check = 2;
  either.use_func_filter = 1;
  either.func_filter = std::vector<std::string>{"fopen", "include"};
  v.push_back(either);
  RuleSpec params = rule_with(6, ".*");
  params.param_any = {2, std::nullopt, std::nullopt, Pattern{"(x|y)*z"}};
  params.param0 = {1, std::string("http:"), std::nullopt, std::nullopt};
  params.param1 = {1, std::string("w"), 1, std::nullopt};
  params.param_suffix = ".php";
  params.flags = 4;
  v.push_back(params);
  RuleSpec script = rule_with(7, "s");
  script.script_match = 2;
  script.script_pattern = Pattern{"(u|p)*loads"};
  script.use_suffix_set = 1;
  script.suffix_set = {"/x.php"};
  v.push_back(script);
  RuleSpec script_suffix = rule_with(8, "[^z]");
  script_suffix.script_match = 1;
  script_suffix.script_suffix = "index.php";
  script_suffix.flags = 2;
  RuleSpec harmless = rule_with(900, "(?i)veto");
  RuleSpec empty;
  empty.id = 901;
  empty.pattern_text = "A";
  script_suffix.fp.keys = {{"index.php", {harmless, empty}}, {"***", {harmless}}};
  v.push_back(script_suffix);
  RuleSpec mail = rule_with(9, "m");
  mail.mail_check = 1;
  v.push_back(mail);
  RuleSpec internal = rule_with(120009, "i");
  internal.kind = 4;
  internal.level = 3;
  v.push_back(internal);
  RuleSpec rinit = rule_with(11, "r");
  rinit.flags = 8;
  rinit.fp_mode = 1;
  v.push_back(rinit);
  RuleSpec rinit_fp = rinit;
  rinit_fp.id = 12;
  rinit_fp.fp_mode = 0;
  rinit_fp.script_match = 1;
  rinit_fp.script_suffix = ".php";
  v.push_back(rinit_fp);
  return v;
}

RulesSpec rules_copy() {
  RulesSpec s;
  s.db_signature = 9;
  s.func_dict = {{"fopen", {'f', 'd', 'P'}}, {"mail", {'m', 'd', '@'}}};
  s.aux_func_dict = {"fopen", "exec"};
  s.target_map = {"/wp-config.php", "/etc"};
  RuleSpec harmless = rule_with(902, "(?i)ok");
  RuleSpec empty;
  empty.id = 903;
  empty.pattern_text = "A";
  s.fp.keys = {{"/index.php", {empty, harmless}}, {"***", {harmless}}};
  s.rules = all_kinds_of_rules();
  std::vector<size_t> all;
  for (size_t i = 0; i < s.rules.size(); ++i) all.push_back(i);
  s.chains = {{3, "three", 0, {0, 2, 4, 9}}, {1, "every", 1, all}};
  return s;
}

struct Setup {
  std::string root;
  std::string malware;
  std::string dump;
  std::vector<const pd_func_entry*> entries;
  std::string script_buffer;  // the fuzzed script name; one host pointer
  unsigned long inputs = 0;
};

Setup* g_setup;

void collect(const char*, const char*, int, int, const pd_func_entry* e) {
  g_setup->entries.push_back(e);
}

void map_pd() {
  if (vrn_pd_database_init() != 1) abort();
  g_setup->entries.clear();
  vrn_pd_database_func_foreach(collect);
}

bool setup(Setup* s) {
  char templ[] = "/tmp/vrn-fuzz-checks-XXXXXX";
  if (mkdtemp(templ) == nullptr) return false;
  s->root = templ;
  s->malware = s->root + "/malware";
  if (mkdir(s->malware.c_str(), 0755) != 0) return false;
  if (vrn_set_data_directory(s->root.c_str()) != 0) return false;
  DataDir data(s->root);
  std::string err;
  if (!data.make_lock_file()) return false;
  if (!data.install_rules(rules_copy(), RulesPlace::plain, {}, &err)) return false;
  if (!data.install_script_list({{kScript, "site"}, {"*", "all"}}, {}, &err)) return false;
  std::vector<RuleSpec> rules = all_kinds_of_rules();
  if (!data.install_script_rules("site", {rules[1], rules[4], rules[5]}, {}, &err)) return false;
  if (!data.install_script_rules("all", {rules[0], rules[8]}, {true, true}, &err)) return false;
  std::string wl;
  if (!make_whitelist_v4({{kScript, {3, 120009}}, {"", {9}}, {"/var/www/site/all.php", {0}}}, &wl) ||
      !install_whitelist(data.path("rules_whitelist"), wl))
    return false;
  if (!install_pd_database(pd_database(), data.path(".rules.v2"), &err)) return false;
  s->dump = data.path(DataDir::rules_rel(RulesPlace::plain, false));

  global_copy_options options = {s->dump.c_str(), nullptr};
  if (vrn_make_global_copy(&options) != 0) return false;
  map_pd();

  char hex[65] = {};
  const char marked[] = "/var/www/site/uploads/x.php";
  vrn_make_sha256_ex(marked, sizeof marked - 1, hex);
  std::string marker = s->malware + "/" + hex;
  FILE* f = fopen(marker.c_str(), "w");
  if (f == nullptr) return false;
  fclose(f);
  std::string compiled = s->root + "/pd-combined-compiled";
  vrn_compile_abs_regex("/excluded/|^/tmp/(a|b)*c", compiled.c_str(), 0);
  vrn_load_exclude_list(nullptr);
  vrn_queue_buffer_init(1);
  s->script_buffer.reserve(1 << 17);
  return true;
}

// Reads a 2-byte length and that many bytes (or what is left).
std::string field(const uint8_t** p, const uint8_t* end) {
  if (end - *p < 2) {
    *p = end;
    return {};
  }
  size_t n = (*p)[0] | (size_t{(*p)[1]} << 8);
  *p += 2;
  if (n > static_cast<size_t>(end - *p)) n = end - *p;
  std::string out(reinterpret_cast<const char*>(*p), n);
  *p += n;
  return out;
}

void check_record(const check_result& r) {
  bool recognizer_ok = r.recognizer == nullptr || strcmp(r.recognizer, "Common recognizer") == 0 ||
                       strcmp(r.recognizer, "Internal recognizer") == 0 ||
                       strcmp(r.recognizer, "Log recognizer") == 0;
  bool verdict_ok = r.verdict == 0 || r.verdict == 2 || r.verdict == 4 || r.verdict == 5;
  if (r.found > 1 || !verdict_ok || r.reserved != 0 || r.mode > 2 || !recognizer_ok ||
      (r.found == 0) != (r.verdict == 0) || (r.found == 0 && r.rule_id != 0))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  static Setup s;
  static bool ready = false;
  if (!ready) {
    g_setup = &s;
    // What the rules copy allocates at load stays for the whole run, and
    // some of it is reached only through pointers stored unaligned inside
    // the rules region, which the leak checker cannot see.
    __lsan_disable();
    bool ok = setup(&s);
    __lsan_enable();
    if (!ok) abort();
    ready = true;
  }
  if (size < 4 || size > kMaxInput) return 0;
  const uint8_t op = in[0] % 4, choice = in[1], bits = in[3];
  const int32_t min_level = static_cast<int8_t>(in[2]);
  const uint32_t chain_id = bits >> 5;
  const int log_fallback = bits & 1;
  const uint8_t* p = in + 4;
  const uint8_t* end = in + size;

  // Negative answers for script names pile up in the script rules' map;
  // start afresh now and then.
  if (++s.inputs % 4096 == 0) vrn_reset_script_rules();
  if (bits & 2) {
    vrn_set_logger_rce();
  } else {
    vrn_reset_logger_rce();
  }
  vrn_set_malware_directory_config((bits & 4) ? nullptr : s.malware.c_str());
  vrn_counter_saver_set_active((bits & 8) ? 1 : 0, 1);

  std::string script = field(&p, end);
  s.script_buffer.assign(script.c_str());  // the host hands a C text
  vrn_set_cur_php_fname((bits & 16) ? kScript : s.script_buffer.c_str(), nullptr, 1);
  std::string data = field(&p, end);
  vrn_free_func_params_new();
  for (int i = 0; i < 12 && p < end; ++i) {
    std::string v = field(&p, end);
    vrn_add_func_param_new(v.data(), v.size());
  }
  vrn_queue_buffer_add(static_cast<char>('a' + choice % 26));

  check_result res;
  memset(&res, 0xA5, sizeof res);
  switch (op) {
    case 0:
      vrn_pd_database_check(&res, s.entries[choice % s.entries.size()], data.data(), data.size(),
                            log_fallback, min_level, chain_id);
      break;
    case 1:
      vrn_check_chain(nullptr, &res, log_fallback, kFuncs[choice % 6], data.data(), data.size(),
                      min_level, static_cast<int>(chain_id));
      break;
    case 2:
      vrn_check_chain_rinit(&res, log_fallback, min_level, chain_id, data.c_str());
      break;
    case 3:
      vrn_pd_database_deinit();
      vrn_check_chain_rinit(&res, log_fallback, min_level, chain_id, data.c_str());
      map_pd();
      break;
  }
  check_record(res);
  vrn_result_action(&res, 1);
  vrn_set_cur_php_fname(nullptr, nullptr, 1);
  return 0;
}
