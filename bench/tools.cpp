// The tools' costs, each beside its simpler alternative in one run:
// - compiling a 10,000-signature rule source with vrn-rulec's pipeline
//   (YAML reading, checks, allocation, pd database bytes) against the bare
//   Hyperscan compile of the same patterns;
// - judging calls with vrn-inspect --replay (one process for the whole
//   replay: start, load, JSON reading and printing) against the bare check
//   loop a host runs in-process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "builder/rule_source.h"
#include "builder/rule_source_install.h"
#include "tools/rule_yaml.h"
#include "vrn.h"

namespace {

constexpr int kSignatures = 10000;
constexpr int kReplayCalls = 20000;

// Builds the YAML text in three parts: the signatures, one function that scans param1, then one
// rule per signature. For 10000 signatures, i % 3 == 0 gives 3334 literals and the other 6666 are
// regexes.
std::string big_source() {
  std::string s = "sig: 3\nsignatures:\n";
  for (int i = 0; i < kSignatures; i++) {
    s += "  - name: s" + std::to_string(i) + "\n";
    if (i % 3 == 0)
      s += "    literal: 'malware_" + std::to_string(i) + "('\n";
    else
      s += "    regex: '(shell|eval)_" + std::to_string(i) + "\\s*\\(\\s*\\$[a-z_]+'\n";
    // Signatures 0, 50, 100 and so on, 200 in all, also carry a confirm pattern. Its negative
    // lookahead is a construct Hyperscan does not accept in its own patterns.
    if (i % 50 == 0) s += "    confirm: '.*_" + std::to_string(i) + "\\s*\\((?!\\))'\n";
  }
  s += "functions:\n  - name: file_put_contents\n    scan: [param1]\nrules:\n";
  // Rule ids run from 100000 to 109999, and rule 100000 + i names signature s<i>, so no signature
  // is left without a rule.
  for (int i = 0; i < kSignatures; i++)
    s += "  - id: " + std::to_string(100000 + i) + "\n    function: file_put_contents\n    when: [s" +
         std::to_string(i) + "]\n";
  return s;
}

// The source text is made before the loop, so only the pipeline is timed. Each stage reads what
// the one before it filled in, and the || chain stops at the first stage that fails.
void BM_Compile10kSignatures(benchmark::State& state) {
  const std::string text = big_source();
  for (auto _ : state) {
    std::vector<vrn::builder::Diagnostic> diags;
    vrn::builder::RuleSource src;
    vrn::builder::CompiledRules c;
    std::string bytes;
    if (!vrn::tools::read_rule_source(text, &src, &diags) || !vrn::builder::compile_rule_source(src, &c, &diags) ||
        !vrn::builder::build_pd_bytes(c, &bytes, &diags)) {
      state.SkipWithError("compile failed");
      return;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["signatures"] = kSignatures;
}
// The fixed iteration count and real time become part of the reported name,
// "/iterations:1/real_time". The print_ratio call in main spells that suffix out, so a change here
// has to be made there too.
BENCHMARK(BM_Compile10kSignatures)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The floor: Hyperscan compiling the same patterns into one database.
void BM_HyperscanCompileOnly(benchmark::State& state) {
  std::vector<vrn::builder::Diagnostic> diags;
  vrn::builder::RuleSource src;
  vrn::builder::CompiledRules c;
  vrn::tools::read_rule_source(big_source(), &src, &diags);
  vrn::builder::compile_rule_source(src, &c, &diags);
  const vrn::builder::PdHsDatabase& db = c.pd.databases.at(0);
  // Reading and rule compilation are already done here, outside the timed loop. exprs holds
  // pointers into the strings of db, so c must stay alive and unchanged until the loop ends.
  std::vector<const char*> exprs;
  std::vector<unsigned> ids, flags;
  for (const auto& p : db.patterns) {
    exprs.push_back(p.expression.c_str());
    ids.push_back(p.id);
    flags.push_back(p.flags);
  }
  // Zeroed fields with generic tuning name no CPU features, so the database is compiled for a
  // baseline target and not for the machine running the benchmark.
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  for (auto _ : state) {
    hs_database_t* d = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                         &platform, &d, &err) != HS_SUCCESS) {
      hs_free_compile_error(err);
      state.SkipWithError("hs_compile_multi failed");
      return;
    }
    hs_free_database(d);
  }
}
BENCHMARK(BM_HyperscanCompileOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- Replay against the bare check ----------------------------------------

struct ReplayCall {
  const char* script;
  const char* function;
  std::vector<std::string> params;
};

const std::vector<ReplayCall>& replay_calls() {
  static const std::vector<ReplayCall> calls = {
      {"/var/www/site/index.php", "fopen", {"uploads/shell.php", "w"}},
      {"/var/www/site/index.php", "fopen", {"uploads/shell.php", "r"}},
      {"/var/www/site/index.php", "fopen", {"notes.txt", "w"}},
      {"/var/www/site/contact.php", "fsockopen", {"smtp.example.com", "25"}},
      {"/var/www/site/admin/installer.php", "fopen", {"uploads/x.php", "w"}},
      {"/var/www/site/index.php", "file_put_contents", {"cache.php", "eval(base64_decode('x'));"}},
      {"/var/www/site/index.php", "strlen", {"hello"}},
  };
  return calls;
}

// A temporary data directory with the compiled example rules and a calls.jsonl file for the
// replay. The constructor does all of the set-up and the destructor deletes the whole tree.
struct DataDir {
  std::string root;
  std::string replay;
  DataDir() {
    char tmpl[] = "/tmp/vrn-bench-XXXXXX";
    root = mkdtemp(tmpl);
    std::string text;
    FILE* f = fopen(VRN_SOURCE_DIR "/examples/rules.yaml", "r");
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    if (f != nullptr) fclose(f);
    std::vector<vrn::builder::Diagnostic> diags;
    vrn::builder::RuleSource src;
    vrn::builder::CompiledRules c;
    std::string pd, err;
    vrn::tools::read_rule_source(text, &src, &diags);
    vrn::builder::compile_rule_source(src, &c, &diags);
    vrn::builder::build_pd_bytes(c, &pd, &diags);
    std::string wl;
    vrn::builder::make_whitelist_v4(c.whitelist, &wl);
    vrn::builder::install_staged(root, {{c.whitelist_rel, wl}, {c.pd_rel, pd}}, &err);
    replay = root + "/calls.jsonl";
    FILE* out = fopen(replay.c_str(), "w");
    const auto& calls = replay_calls();
    // The calls repeat in list order: 20000 = 7 * 2857 + 1, so the first call is written 2858
    // times and the other six 2857 times each.
    for (int i = 0; i < kReplayCalls; i++) {
      const ReplayCall& c = calls[i % calls.size()];
      // Strings are pasted into the JSON without escaping, so entries in replay_calls must not
      // contain double quotes, backslashes or control characters.
      std::string line = std::string("{\"script\": \"") + c.script + "\", \"function\": \"" + c.function +
                         "\", \"params\": [";
      for (size_t p = 0; p < c.params.size(); p++) line += (p ? ", \"" : "\"") + c.params[p] + "\"";
      line += "]}\n";
      fputs(line.c_str(), out);
    }
    fclose(out);
  }
  ~DataDir() {
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
};

// Built on first use and shared by both replay benchmarks, which fetch it before their loops so
// that the set-up is not timed. It is destroyed at normal process exit.
DataDir& data_dir() {
  static DataDir d;
  return d;
}

void BM_InspectReplay(benchmark::State& state) {
  DataDir& d = data_dir();
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      // The child's output goes to /dev/null: printing the JSON is still part of the cost, but it
      // does not mix with the benchmark report.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(VRN_INSPECT_BIN, VRN_INSPECT_BIN, "--data-dir", d.root.c_str(), "--json", "--replay", d.replay.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips static destructors; a plain exit would run
      // ~DataDir in the child and delete the directory the parent still uses. The parent sees 127
      // as a failure.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vrn-inspect failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kReplayCalls);
}
// Real time is needed because the work happens in the child, while the benchmark's own thread
// mostly sleeps in waitpid and uses little CPU time.
BENCHMARK(BM_InspectReplay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A global because the on_function callback receives no context argument through which it could
// reach a local map.
std::map<std::string, const pd_func_entry*> g_entries;
void on_function(const char* name, const char*, int, int, const pd_func_entry* e) {
  if (name != nullptr && e != nullptr) g_entries.emplace(name, e);
}

// The same calls judged in-process, as a host's hook does for each call.
void BM_BareCheck(benchmark::State& state) {
  DataDir& d = data_dir();
  vrn_set_data_directory(d.root.c_str());
  // The directory must be set before the load, and the load must precede the walk over functions.
  // The two calls report success differently: 0 for the load, 1 for the walk.
  if (vrn_make_global_copy(nullptr) != 0 || vrn_func_foreach(on_function) != 1) {
    state.SkipWithError("load failed");
    return;
  }
  const auto& calls = replay_calls();
  // Entries are looked up once per distinct call, so the loop does not time the map search. A
  // function without an entry keeps nullptr and its check is skipped.
  std::vector<const pd_func_entry*> entry(calls.size(), nullptr);
  for (size_t i = 0; i < calls.size(); i++) {
    auto it = g_entries.find(calls[i].function);
    if (it != g_entries.end()) entry[i] = it->second;
  }
  char data[1] = {0};
  size_t i = 0;
  for (auto _ : state) {
    const ReplayCall& c = calls[i % calls.size()];
    // The script name and parameters are handed over by separate calls before the check, which
    // takes neither as an argument. The earlier parameters are released before this call's are
    // added.
    vrn_set_cur_php_fname(c.script, nullptr, 0);
    vrn_free_func_params_new();
    for (const std::string& p : c.params) vrn_add_func_param_new(p.c_str(), p.size());
    check_result res;
    if (entry[i % calls.size()] != nullptr)
      vrn_pd_database_check(&res, entry[i % calls.size()], data, 0, 0, 0, 0);
    benchmark::DoNotOptimize(res);
    i++;
  }
  // One iteration is one call here, against 20000 per iteration in BM_InspectReplay, so
  // items_per_second means calls per second in both.
  state.SetItemsProcessed(state.iterations());
  vrn_free_global_copy();
}
BENCHMARK(BM_BareCheck);

}  // namespace

int main(int argc, char** argv) {
  return vrn_bench::run_with_ratios(argc, argv, [](const vrn_bench::RatioReporter& r) {
    r.print_ratio("BM_Compile10kSignatures/iterations:1/real_time", "BM_HyperscanCompileOnly/iterations:1/real_time");
    // Prints only a pointer to the items_per_second columns; no ratio is computed for the replay
    // pair.
    printf("calls per second: vrn-inspect --replay of %d calls (process start, load, JSON in and out included) "
           "against the bare check loop: see items_per_second\n",
           kReplayCalls);
  });
}
