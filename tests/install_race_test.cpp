// Rules installed under running readers. One installer replaces the rule
// files generation after generation while reader processes load, check a
// fixed set of calls and release in a loop. Every generation has its own
// signature number and rules whose verdicts name it, so a reader can tell
// that each load saw one whole generation. Covered: the pd database, the
// rules copy as a region dump and as a mapped dump, the whitelist, and the
// script rules. Readers also watch their descriptors and mappings.
//
// The short form runs in the suites; VRN_RACE_INSTALLS and VRN_RACE_READERS
// make the long one (scripts/install-race).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "process_counts.h"
#include "test_support.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

const char kScript[] = "/var/www/site/index.php";
constexpr uint32_t kIdBase = 5000;      // rule id of generation g: kIdBase + g
constexpr uint32_t kWlRuleA = 11;       // the whitelist form's two rules
constexpr uint32_t kWlRuleB = 12;
constexpr int kMaxReaders = 16;
constexpr long kWarmLoads = 20;         // loads before the counts are taken

// rulec: the rule compiler installs a pd database with its whitelist and
// script rules, generation after generation.
enum class Form { pd_database, region_dump, mapped_dump, whitelist, script_rules, rulec };

const char* form_name(Form f) {
  switch (f) {
    case Form::pd_database: return "pd_database";
    case Form::region_dump: return "region_dump";
    case Form::mapped_dump: return "mapped_dump";
    case Form::whitelist: return "whitelist";
    case Form::script_rules: return "script_rules";
    case Form::rulec: return "rulec";
  }
  return "?";
}

struct ReaderReport {
  long loads;
  long checks;
  long generations_seen;  // changes of generation between loads
  long mapped_loads;      // loads that had the mapped dump mapped
  int fds_warm, fds_end;
  int maps_warm, maps_end;
  int file_maps_left;     // mappings of data files after the last release
  char error[512];
};

struct Shared {
  std::atomic<int> stop;
  ReaderReport readers[kMaxReaders];
};

RuleSpec matching_rule(uint64_t id) {
  RuleSpec r;
  r.id = id;
  r.pattern_text = "attack";
  r.pattern = Pattern{"att(a|c)+k"};
  return r;
}

RulesSpec rules_copy(uint32_t sig, std::vector<RuleSpec> rules) {
  RulesSpec s;
  s.db_signature = sig;
  s.func_dict = {{"fopen", {'f', 'd', 'P'}}};
  std::vector<size_t> all;
  for (size_t i = 0; i < rules.size(); ++i) all.push_back(i);
  s.rules = std::move(rules);
  s.chains = {{1, "every", 1, all}};
  return s;
}

PdDatabase pd_database(uint32_t gen) {
  PdDatabase d;
  d.sig = gen;
  d.word_count = 1;
  d.confirm_base = 1000;
  d.template_bits = {0x2};
  d.databases.push_back(PdHsDatabase{{{"att(a|c)+k", 5, 0}}});
  PdEntry fopen;
  fopen.name = "fopen";
  fopen.letter = 'f';
  fopen.flags = 0x1 | 0x8;
  fopen.params_db = 0;
  PdRule r;
  r.rule_id = kIdBase + gen;
  r.chain = PdChain{0, 1};
  r.info = "gen" + std::to_string(gen);
  r.masks = {uint64_t{1} << 5};
  fopen.rules = {r};
  d.entries = {fopen};
  d.open_entry = 0;
  return d;
}

// The whitelist of generation g: the script exempt from one of the two
// rules, alternately; the even generations in the large version 3 form
// (a heap buffer), the odd ones in version 4 (the static buffer).
std::string whitelist(uint32_t gen) {
  std::vector<WhitelistRecord> recs;
  bool large = gen % 2 == 0;
  for (int i = 0; i < (large ? 24 : 3); i++) recs.push_back({"/fill/" + std::to_string(i) + ".php", {100u + i}});
  recs.push_back({kScript, {large ? kWlRuleB : kWlRuleA}});
  std::string out;
  bool ok = large ? make_whitelist_v3(recs, &out) : make_whitelist_v4(recs, &out);
  return ok ? out : std::string();
}

// The rule source of generation g for the rule compiler.
std::string rule_source(uint32_t gen) {
  std::string id = std::to_string(kIdBase + gen);
  return "sig: " + std::to_string(gen) +
         "\nsignatures:\n  - name: attack\n    regex: 'att(a|c)+k'\n"
         "functions:\n  - name: fopen\n    scan: [param0]\n"
         "rules:\n  - id: " + id + "\n    function: fopen\n    when: [attack]\n"
         "whitelist:\n  scripts:\n    /var/www/site/exempt.php: [" + id + "]\n"
         "script_rules:\n  - script: " + kScript + "\n    rules:\n      - id: " + std::to_string(2 * kIdBase + gen) +
         "\n        prefix: 'attack'\n";
}

class Installer {
 public:
  Installer(Form form, DataDir* data) : form_(form), data_(data) {}

  // What every generation shares.
  bool prepare(std::string* err) {
    if (!data_->make_lock_file()) return false;
    switch (form_) {
      case Form::whitelist:
        return data_->install_rules(rules_copy(1, {matching_rule(kWlRuleA), matching_rule(kWlRuleB)}),
                                    RulesPlace::plain, {}, err);
      case Form::script_rules:
        return data_->install_rules(rules_copy(1, {}), RulesPlace::plain, {}, err) &&
               data_->install_script_list({{kScript, "site"}}, {}, err);
      default:
        return true;
    }
  }

  bool install(uint32_t gen, std::string* err) {
    switch (form_) {
      case Form::pd_database:
        return install_pd_database(pd_database(gen), data_->path(".rules.v2"), err);
      case Form::region_dump:
        return data_->install_rules(rules_copy(gen, {matching_rule(kIdBase + gen)}), RulesPlace::plain,
                                    Forms{true, false}, err);
      case Form::mapped_dump:
        return data_->install_rules(rules_copy(gen, {matching_rule(kIdBase + gen)}), RulesPlace::plain,
                                    Forms{true, true}, err);
      case Form::whitelist:
        return install_whitelist(data_->path("rules_whitelist"), whitelist(gen));
      case Form::script_rules:
        return data_->install_script_rules("site", {matching_rule(kIdBase + gen)}, {}, err);
      case Form::rulec:
        return run_rulec(gen, err);
    }
    return false;
  }

 private:
  bool run_rulec(uint32_t gen, std::string* err) {
#ifdef VRN_RULEC_BIN
    std::string source = source_dir_.file("rules.yaml");
    vrn_test::write_file(source, rule_source(gen));
    vrn_test::ChildResult r = vrn_test::run_program({VRN_RULEC_BIN, "--data-dir", data_->root(), source});
    if (r.exit_status == 0) return true;
    *err = "vrn-rulec: " + r.err;
#else
    *err = "no rule compiler in this build";
#endif
    return false;
  }

  Form form_;
  DataDir* data_;
  vrn_test::TempDir source_dir_;
};

std::vector<const pd_func_entry*>* g_entries;
void collect(const char*, const char*, int, int, const pd_func_entry* e) { g_entries->push_back(e); }

// One reader: load, check, release until told to stop. Returns an empty
// text or what went wrong first.
class Reader {
 public:
  Reader(Form form, const std::string& root, ReaderReport* out) : form_(form), root_(root), out_(out) {}

  void run(const std::atomic<int>& stop) {
    vrn_queue_buffer_init(0);
    long last_gen = -1;
    while (stop.load(std::memory_order_relaxed) == 0 || out_->loads < kWarmLoads) {
      if (!once(&last_gen)) return;
      if (++out_->loads == kWarmLoads) {
        out_->fds_warm = vrn_test::open_descriptors();
        out_->maps_warm = vrn_test::mappings();
      }
    }
    out_->fds_end = vrn_test::open_descriptors();
    out_->maps_end = vrn_test::mappings();
    out_->file_maps_left = vrn_test::mappings(root_);
  }

 private:
  bool pd_form() const { return form_ == Form::pd_database || form_ == Form::rulec; }
  bool fail(const std::string& what) {
    snprintf(out_->error, sizeof out_->error, "load %ld: %s", out_->loads, what.c_str());
    return false;
  }

  // The verdict on the attack call: the rule id it names, or 0.
  uint64_t attack_verdict(bool* ok) {
    check_result res;
    memset(&res, 0xEE, sizeof res);
    std::string data = "attack.php";  // main patterns are anchored
    vrn_test_params({"attack.php", "w"});
    if (pd_form()) {
      *ok = !entries_.empty();
      if (!*ok) return 0;
      vrn_pd_database_check(&res, entries_[0], data.data(), data.size(), 0, 0, 0);
    } else {
      vrn_check_chain(nullptr, &res, 0, "fopen", data.data(), data.size(), 0, 0);
    }
    out_->checks++;
    *ok = res.found == 1;
    last_ = res;
    return res.found == 1 ? res.rule_id : 0;
  }
  bool benign_is_clean() {
    check_result res;
    memset(&res, 0xEE, sizeof res);
    std::string data = "fopen(index.html)";
    vrn_test_params({"index.html", "r"});
    if (pd_form()) {
      vrn_pd_database_check(&res, entries_[0], data.data(), data.size(), 0, 0, 0);
    } else {
      vrn_check_chain(nullptr, &res, 0, "fopen", data.data(), data.size(), 0, 0);
    }
    out_->checks++;
    return res.found == 0;
  }
  static void vrn_test_params(std::initializer_list<const char*> values) {
    vrn_free_func_params_new();
    for (const char* v : values) vrn_add_func_param_new(v, strlen(v));
  }

  bool once(long* last_gen) {
    int rc = vrn_make_global_copy(nullptr);
    if (rc != 0) return fail("vrn_make_global_copy answered " + std::to_string(rc));
    if (form_ == Form::mapped_dump && vrn_test::mappings(root_ + "/.rulesdump") > 0) out_->mapped_loads++;
    vrn_set_cur_php_fname(kScript, nullptr, 1);
    entries_.clear();
    if (pd_form()) {
      g_entries = &entries_;
      vrn_pd_database_func_foreach(collect);
    }
    int64_t sig = vrn_get_current_db_sig();
    bool ok = false;
    uint64_t id = attack_verdict(&ok);
    if (!ok)
      return fail("no verdict on the attack call (signature " + std::to_string(sig) + ", found " +
                  std::to_string(last_.found) + " verdict " + std::to_string(last_.verdict) + " rule " +
                  std::to_string(last_.rule_id) + ")");
    long gen = 0;
    switch (form_) {
      case Form::pd_database:
      case Form::rulec:
      case Form::region_dump:
      case Form::mapped_dump:
        if (sig <= 0 || id != kIdBase + static_cast<uint64_t>(sig))
          return fail("signature " + std::to_string(sig) + " with verdict rule " + std::to_string(id));
        gen = static_cast<long>(sig);
        break;
      case Form::whitelist:
        if (sig != 1 || (id != kWlRuleA && id != kWlRuleB))
          return fail("signature " + std::to_string(sig) + " with verdict rule " + std::to_string(id));
        gen = static_cast<long>(id);
        break;
      case Form::script_rules:
        if (sig != 1 || id <= kIdBase)
          return fail("signature " + std::to_string(sig) + " with verdict rule " + std::to_string(id));
        gen = static_cast<long>(id - kIdBase);
        break;
    }
    // Files replaced by renames: a later load never sees an older one.
    if (form_ != Form::whitelist && gen < *last_gen)
      return fail("generation " + std::to_string(gen) + " after " + std::to_string(*last_gen));
    if (gen != *last_gen) out_->generations_seen++;
    *last_gen = gen;
    if (!benign_is_clean()) return fail("a verdict on the benign call");
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    vrn_free_func_params_new();
    vrn_free_global_copy();
    vrn_free_wl_buffer();
    return true;
  }

  Form form_;
  std::string root_;
  ReaderReport* out_;
  std::vector<const pd_func_entry*> entries_;
  check_result last_{};
};

class InstallRace : public ::testing::TestWithParam<Form> {};

TEST_P(InstallRace, EveryLoadSeesOneWholeGeneration) {
  const Form form = GetParam();
  long installs = vrn_test::env_count("VRN_RACE_INSTALLS", 120);
  // A compiler run is a program and a Hyperscan compile: fewer of them.
  if (form == Form::rulec) installs = std::max(20L, installs / 4);
  const int readers = static_cast<int>(std::min<long>(vrn_test::env_count("VRN_RACE_READERS", 3), kMaxReaders));
  vrn_test::TempDir dir;
  ASSERT_EQ(vrn_set_data_directory(dir.path().c_str()), 0);
  DataDir data(dir.path());
  Installer installer(form, &data);
  std::string err;
  ASSERT_TRUE(installer.prepare(&err)) << err;
  ASSERT_TRUE(installer.install(1, &err)) << err;

  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Shared* shared = new (mem) Shared{};
  std::vector<pid_t> pids;
  for (int i = 0; i < readers; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Reader(form, dir.path(), &shared->readers[i]).run(shared->stop);
      _exit(shared->readers[i].error[0] == '\0' ? 0 : 1);
    }
    pids.push_back(pid);
  }
  bool installed = true;
  for (long g = 2; g <= installs && installed; g++) installed = installer.install(static_cast<uint32_t>(g), &err);
  shared->stop.store(1);
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    statuses.push_back(st);
  }
  EXPECT_TRUE(installed) << err;

  long loads = 0, checks = 0, seen = 0, mapped = 0;
  for (int i = 0; i < readers; i++) {
    const ReaderReport& r = shared->readers[i];
    SCOPED_TRACE(std::string(form_name(form)) + " reader " + std::to_string(i));
    EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0)
        << (WIFSIGNALED(statuses[i]) ? "killed by signal " + std::to_string(WTERMSIG(statuses[i])) : "")
        << r.error;
    EXPECT_EQ(r.fds_end, r.fds_warm);
    EXPECT_EQ(r.file_maps_left, 0);
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer's allocator maps more as its quarantine fills.
    EXPECT_LE(r.maps_end, r.maps_warm + 4);
#endif
    loads += r.loads;
    checks += r.checks;
    seen += r.generations_seen;
    mapped += r.mapped_loads;
  }
  printf("%s: %ld installs, %d readers, %ld loads, %ld checks, %ld generation changes seen, "
         "%ld loads from the mapped dump\n",
         form_name(form), installs, readers, loads, checks, seen, mapped);
  if (form == Form::mapped_dump) {
    EXPECT_GT(mapped, 0);
  }
  munmap(mem, sizeof(Shared));
  vrn_set_data_directory(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, InstallRace,
                         ::testing::Values(Form::pd_database, Form::region_dump, Form::mapped_dump,
                                           Form::whitelist, Form::script_rules
#ifdef VRN_RULEC_BIN
                                           , Form::rulec
#endif
                                           ),
                         [](const ::testing::TestParamInfo<Form>& i) { return std::string(form_name(i.param)); });

}  // namespace
