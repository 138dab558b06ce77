// vrn-inspect: the host simulator. Drives the library through its public
// header exactly as a host does (settings, load, enumeration of the
// inspected functions, current script, parameters, check, action) and
// prints each verdict.
//
//   vrn-inspect [OPTIONS] --script PATH FUNCTION [PARAM...]
//   vrn-inspect [OPTIONS] --script PATH --request-init
//   vrn-inspect [OPTIONS] --replay FILE
//   vrn-inspect --status [--data-dir DIR]
//
// Exit status: 0 when every call was judged; 1 when a replay line could not
// be read (the other lines are judged); 2 for a usage or system error.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vrn.h>

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 2;
constexpr size_t kMaxParams = 10;
constexpr size_t kProgressCalls = 1000;
// The library's data directory when none is set.
constexpr char kDefaultDataDir[] = "/usr/share/vrn-php-opts";

struct Options {
  std::string data_dir;
  std::string malware_dir;
  bool json_out = false;
  bool stats = false;
  bool log_fallback = false;
  int32_t min_level = 0;
  uint32_t chain_id = 0;
  std::string replay;
  bool status = false;
};

struct Call {
  std::string script;
  std::string function;  // empty with request_init
  bool request_init = false;
  std::vector<std::string> params;
  std::string data;
};

// What the enumeration reported: function name -> pd entry (null in rules
// copy mode, where the check goes by name).
std::map<std::string, const pd_func_entry*> g_functions;

void on_function(const char* name, const char* descriptor, int hooked, int second,
                 const pd_func_entry* entry) {
  (void)descriptor;
  (void)second;
  if (name == nullptr) return;
  // A host hooks the functions reported as hooked, or with a pd entry.
  if (hooked == 0 && entry == nullptr) return;
  g_functions.emplace(name, entry);
}

int usage() {
  fprintf(stderr,
          "usage: vrn-inspect [OPTIONS] --script PATH FUNCTION [PARAM...]   (\"--\" ends the options)\n"
          "       vrn-inspect [OPTIONS] --script PATH --request-init\n"
          "       vrn-inspect [OPTIONS] --replay FILE   (JSON lines: {\"script\", \"function\", \"params\", \"data\"})\n"
          "       vrn-inspect --status [--data-dir DIR]   what is installed and whether it loads\n"
          "options: --data-dir DIR  --malware-dir DIR  --json  --stats  --data TEXT\n"
          "         --min-level N  --chain N  --log-fallback\n");
  return kExitUsage;
}

class Host {
 public:
  explicit Host(const Options& o) : o_(o) {}

  bool start() {
    if (!o_.data_dir.empty() && vrn_set_data_directory(o_.data_dir.c_str()) != 0) {
      fprintf(stderr, "vrn-inspect: cannot use %s as the data directory\n", o_.data_dir.c_str());
      return false;
    }
    if (!o_.malware_dir.empty()) vrn_set_malware_directory_config(o_.malware_dir.c_str());
    vrn_set_exclude_list_opt(1);
    vrn_load_exclude_list(nullptr);
    if (o_.stats) {
      vrn_counter_saver_set_active(1, 1);
      vrn_counter_saver_reset();
    }
    vrn_queue_buffer_init(0);
    int rc = vrn_make_global_copy(nullptr);
    if (rc != VRN_COPY_LOADED) {
      fprintf(stderr, "vrn-inspect: no rules could be loaded from %s (load result %d)\n",
              o_.data_dir.empty() ? "the data directory" : o_.data_dir.c_str(), rc);
      return false;
    }
    pd_mode_ = vrn_func_foreach(on_function) == 1;
    return true;
  }

  void stop() {
    vrn_free_global_copy();
    vrn_free_exclude_list();
    vrn_free_wl_buffer();
  }

  // Judges one call; fills `res` and tells whether the rules inspect it.
  bool judge(const Call& c, check_result* res) {
    memset(res, 0, sizeof *res);
    // The host keeps the script name alive while it is set.
    const std::string& script = *scripts_.insert(c.script).first;
    vrn_set_cur_php_fname(script.c_str(), nullptr, 0);
    vrn_free_func_params_new();
    for (size_t i = 0; i < c.params.size() && i < kMaxParams; i++)
      vrn_add_func_param_new(c.params[i].c_str(), c.params[i].size());
    data_.assign(c.data.begin(), c.data.end());
    data_.push_back('\0');
    if (c.request_init) {
      vrn_check_chain_rinit(res, o_.log_fallback, o_.min_level, o_.chain_id, script.c_str());
      return true;
    }
    auto it = g_functions.find(c.function);
    if (it == g_functions.end()) {
      vrn_queue_buffer_anyop();
      return false;
    }
    if (pd_mode_ && it->second != nullptr) {
      char info[3];
      vrn_pd_database_make_info(it->second, info);
      if (info[0] != 0) vrn_queue_buffer_add(info[0]);
      vrn_pd_database_check(res, it->second, data_.data(), c.data.size(), o_.log_fallback, o_.min_level,
                            o_.chain_id);
    } else {
      char desc[3];
      if (vrn_is_function_hooked(c.function.c_str(), desc) != nullptr && desc[0] != 0)
        vrn_queue_buffer_add(desc[0]);
      vrn_check_chain(nullptr, res, o_.log_fallback, c.function.c_str(), data_.data(), c.data.size(),
                      o_.min_level, static_cast<int>(o_.chain_id));
    }
    return true;
  }

  // The letter of each inspected function, for naming counters.
  std::map<int, std::string> letters() const {
    std::map<int, std::string> m;
    for (const auto& [name, entry] : g_functions) {
      if (entry == nullptr) continue;
      char info[3];
      vrn_pd_database_make_info(entry, info);
      m[static_cast<signed char>(info[0])] = name;
    }
    return m;
  }

 private:
  const Options& o_;
  bool pd_mode_ = false;
  std::set<std::string> scripts_;
  std::vector<char> data_;
};

const char* action_of(const check_result& r) {
  if (r.found == 0) return "allow";
  // An internal verdict is never acted on: vrn_result_action withholds it.
  if (r.verdict == VRN_VERDICT_COMMON && vrn_result_action(&r, 1) == 1) return "block";
  return "log";
}

// Prints one verdict; `line` (from 1) is the replay line it answers, 0 for
// a call from the command line.
void print_verdict(const Options& o, const Call& c, const check_result& r, bool inspected, size_t line) {
  const std::string fn = c.request_init ? "request_init" : c.function;
  const char* action = action_of(r);
  if (o.json_out) {
    json j;
    if (line != 0) j["line"] = line;
    j["function"] = fn;
    j["action"] = action;
    j["verdict"] = r.verdict;
    j["rule_id"] = r.rule_id;
    j["recognizer"] = r.recognizer != nullptr ? json(r.recognizer) : json(nullptr);
    j["mode"] = r.mode;
    // A function name from the command line need not be UTF-8: its bad
    // bytes are shown as U+FFFD rather than abort the dump.
    printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    return;
  }
  if (line != 0) printf("line %zu: ", line);
  if (r.found == 0) {
    printf("%s: allow%s\n", fn.c_str(), inspected ? "" : " (not inspected)");
  } else {
    printf("%s: %s rule %u (%s, verdict %u, mode %u)\n", fn.c_str(), action, r.rule_id,
           r.recognizer != nullptr ? r.recognizer : "no recognizer", r.verdict, r.mode);
  }
}

void print_stats(const Options& o, const Host& host) {
  struct Item {
    uint32_t id;
    uint64_t total;
  };
  std::vector<Item> items;
  int pos = 0;
  while (counter_slot* s = vrn_counter_saver_iterate(&pos)) items.push_back({s->id, s->total});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.total > b.total; });
  auto letters = host.letters();
  auto name_of = [&](uint32_t id) -> std::string {
    if (id == 301) return "request init";
    if (id >= 400 - 128 && id < 400 + 128) {
      auto it = letters.find(static_cast<int>(id) - 400);
      if (it != letters.end()) return "function " + it->second;
    }
    return "rule " + std::to_string(id);
  };
  if (o.json_out) {
    json arr = json::array();
    for (const Item& i : items) arr.push_back({{"id", i.id}, {"name", name_of(i.id)}, {"total_ns", i.total}});
    printf("%s\n", json{{"stats", arr}}.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    return;
  }
  printf("stats: %zu counters, by total time\n", items.size());
  for (const Item& i : items) printf("  %10llu ns  %u  %s\n", static_cast<unsigned long long>(i.total), i.id,
                                     name_of(i.id).c_str());
}

// Reads one replay line; false with a message when it is not a call.
bool parse_call(const std::string& line, Call* c, std::string* err) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) {
    *err = "not a JSON object";
    return false;
  }
  if (!j.is_object()) {
    *err = "not a JSON object";
    return false;
  }
  auto text_of = [](const json& v, std::string* out) {
    if (v.is_string()) {
      *out = v.get<std::string>();
      return true;
    }
    if (v.is_number() || v.is_boolean()) {
      *out = v.dump();
      return true;
    }
    return false;
  };
  if (j.contains("request_init") && j["request_init"].is_boolean()) c->request_init = j["request_init"].get<bool>();
  if (!j.contains("script") || !j["script"].is_string()) {
    *err = "\"script\" must be a text";
    return false;
  }
  c->script = j["script"].get<std::string>();
  if (!c->request_init) {
    if (!j.contains("function") || !j["function"].is_string()) {
      *err = "\"function\" must be a text";
      return false;
    }
    c->function = j["function"].get<std::string>();
  }
  if (j.contains("params")) {
    if (!j["params"].is_array()) {
      *err = "\"params\" must be a list";
      return false;
    }
    for (const json& p : j["params"]) {
      std::string s;
      if (!text_of(p, &s)) {
        *err = "\"params\" entries must be texts";
        return false;
      }
      c->params.push_back(std::move(s));
    }
  }
  if (j.contains("data") && !j["data"].is_null() && !text_of(j["data"], &c->data)) {
    *err = "\"data\" must be a text";
    return false;
  }
  return true;
}

int replay(const Options& o, Host& host) {
  FILE* f = o.replay == "-" ? stdin : fopen(o.replay.c_str(), "r");
  if (f == nullptr) {
    fprintf(stderr, "vrn-inspect: cannot open %s: %s\n", o.replay.c_str(), strerror(errno));
    return kExitUsage;
  }
  std::vector<std::string> lines;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  free(buf);
  const bool read_failed = ferror(f) != 0;
  const int read_errno = errno;
  if (f != stdin) fclose(f);
  if (read_failed) {
    fprintf(stderr, "vrn-inspect: cannot read %s: %s\n", o.replay.c_str(), strerror(read_errno));
    return kExitUsage;
  }
  bool progress = isatty(2) && lines.size() >= kProgressCalls;
  int rc = 0;
  size_t done = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find_first_not_of(" \t") == std::string::npos) continue;
    Call c;
    std::string err;
    if (!parse_call(lines[i], &c, &err)) {
      fprintf(stderr, "%s:%zu: %s\n", o.replay.c_str(), i + 1, err.c_str());
      rc = kExitBadInput;
      continue;
    }
    check_result r;
    bool inspected = host.judge(c, &r);
    print_verdict(o, c, r, inspected, i + 1);
    if (progress && ++done % 1000 == 0) fprintf(stderr, "\rvrn-inspect: %zu of %zu calls", done, lines.size());
  }
  if (progress) fprintf(stderr, "\rvrn-inspect: %zu calls judged\n", done);
  return rc;
}

// ---- status -----------------------------------------------------------------

struct InstalledFile {
  std::string rel;  // below the data directory
  off_t size;
  time_t mtime;
};

void list_files(const std::string& dir, const std::string& rel, std::vector<InstalledFile>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      list_files(path, r, out);
    else
      out->push_back({r, st.st_size, st.st_mtime});
  }
}

std::string age_text(time_t now, time_t then) {
  long long s = now >= then ? static_cast<long long>(now - then) : 0;
  char b[32];
  if (s < 120)
    snprintf(b, sizeof b, "%llds", s);
  else if (s < 7200)
    snprintf(b, sizeof b, "%lldm", s / 60);
  else if (s < 172800)
    snprintf(b, sizeof b, "%lldh", s / 3600);
  else
    snprintf(b, sizeof b, "%lldd", s / 86400);
  return b;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The functions a host would hook (an entry may be reported twice: the
// open entry is also on the entry list).
std::set<std::string> g_status_functions;
void count_function(const char* name, const char*, int hooked, int, const pd_func_entry* entry) {
  if (name != nullptr && (hooked != 0 || entry != nullptr)) g_status_functions.insert(name);
}

// What is installed in the data directory and what the library makes of
// it: the load as a host does it (signature number, rules, functions, the
// file chosen), then every file with its size and age, each pd database and
// each rules copy's region dump also loaded on its own. Exit status 0 when the rules load, 1 when not.
int status(const Options& o) {
  std::string dir = o.data_dir;
  if (!dir.empty() && vrn_set_data_directory(dir.c_str()) != 0) {
    fprintf(stderr, "vrn-inspect: cannot use %s as the data directory\n", dir.c_str());
    return kExitUsage;
  }
  if (dir.empty()) dir = kDefaultDataDir;
  const int rc = vrn_make_global_copy(nullptr);
  const bool loaded = rc == VRN_COPY_LOADED;
  const bool pd_mode = loaded && vrn_func_foreach(nullptr) == 1;
  if (loaded) vrn_func_foreach(count_function);
  const int64_t sig = loaded ? vrn_get_current_db_sig() : 0;
  const size_t rules = loaded ? vrn_get_rule_count() : 0;
  // The pd database mapped, or the rules copy's region dump chosen.
  const std::string chosen = loaded ? vrn_get_current_db_path() : "";
  vrn_free_global_copy();

  std::vector<InstalledFile> files;
  list_files(dir, "", &files);
  const time_t now = time(nullptr);
  json j;
  j["data_dir"] = dir;
  j["loads"] = loaded;
  j["load_result"] = rc;
  j["mode"] = loaded ? (pd_mode ? "pd database" : "rules copy") : "none";
  j["sig"] = sig;
  j["rules"] = rules;
  j["functions"] = g_status_functions.size();
  j["chosen"] = chosen;
  json arr = json::array();
  // The pd databases one at a time, through the library's own loader. The
  // paths stay set, so this comes after the load above.
  std::vector<std::string> keep;  // the loader keeps only the pointer
  keep.reserve(files.size());
  for (const InstalledFile& f : files) {
    json e;
    const std::string path = dir + "/" + f.rel;
    e["file"] = f.rel;
    e["bytes"] = static_cast<long long>(f.size);
    e["age"] = age_text(now, f.mtime);
    if (ends_with(f.rel, ".rules.v2")) {
      keep.push_back(path);
      char* p = keep.back().data();
      vrn_pd_set_v2_database_paths(p, p);
      e["loads"] = vrn_pd_database_init() == 1;
      vrn_pd_database_deinit();
      e["in_use"] = path == chosen;
    } else if (ends_with(f.rel, "/.rules") || f.rel == ".rules") {
      // A rules copy's region dump, restored on its own with its walk.
      global_copy_options one = {path.c_str(), nullptr};
      e["loads"] = vrn_make_global_copy(&one) == VRN_COPY_LOADED;
      vrn_free_global_copy();
      // The load takes the mapped dump beside it when that is as new and
      // sound, so this file may be refused and the rules still load.
      e["in_use"] = false;
    }
    arr.push_back(e);
  }
  j["files"] = arr;
  if (o.json_out) {
    printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  } else {
    printf("data directory %s\n", dir.c_str());
    if (loaded)
      printf("rules load: yes (%s), signature %lld, %zu rules, %zu functions, from %s%s\n",
             pd_mode ? "pd database" : "rules copy", static_cast<long long>(sig), rules, g_status_functions.size(),
             chosen.c_str(), pd_mode ? "" : " or its mapped dump");
    else
      printf("rules load: no (load result %d)\n", rc);
    if (files.empty()) printf("no files\n");
    for (const json& e : arr) {
      std::string note;
      if (e.contains("loads"))
        note = std::string(e["loads"].get<bool>() ? "  loads" : "  refused") + (e["in_use"].get<bool>() ? ", in use" : "");
      printf("  %-48s %10lld bytes  %6s old%s\n", e["file"].get<std::string>().c_str(), e["bytes"].get<long long>(),
             e["age"].get<std::string>().c_str(), note.c_str());
    }
  }
  return loaded ? 0 : kExitBadInput;
}

bool parse_int(const char* s, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  Call call;
  bool have_script = false;
  std::vector<std::string> rest;  // the function and its parameters
  bool options_done = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    long long n = 0;
    // Options may stand anywhere before "--"; a parameter that begins with
    // "-" follows "--", so that a mistyped option is never judged as one.
    if (options_done) {
      rest.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--data-dir") {
      if (!value(&o.data_dir)) return usage();
    } else if (a == "--malware-dir") {
      if (!value(&o.malware_dir)) return usage();
    } else if (a == "--script") {
      if (!value(&call.script)) return usage();
      have_script = true;
    } else if (a == "--data") {
      if (!value(&call.data)) return usage();
    } else if (a == "--replay") {
      if (!value(&o.replay)) return usage();
    } else if (a == "--status") {
      o.status = true;
    } else if (a == "--json") {
      o.json_out = true;
    } else if (a == "--stats") {
      o.stats = true;
    } else if (a == "--log-fallback") {
      o.log_fallback = true;
    } else if (a == "--request-init") {
      call.request_init = true;
    } else if (a == "--min-level") {
      if (!value(&v) || !parse_int(v.c_str(), INT32_MIN, INT32_MAX, &n)) return usage();
      o.min_level = static_cast<int32_t>(n);
    } else if (a == "--chain") {
      if (!value(&v) || !parse_int(v.c_str(), 0, UINT32_MAX, &n)) return usage();
      o.chain_id = static_cast<uint32_t>(n);
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "vrn-inspect: unknown option %s\n", a.c_str());
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  if (o.status) {
    if (!rest.empty() || have_script || !o.replay.empty() || call.request_init) return usage();
    int rc = status(o);
    return fflush(stdout) == 0 ? rc : kExitUsage;
  }
  if (o.replay.empty()) {
    if (!have_script) return usage();
    if (call.request_init) {
      if (!rest.empty()) return usage();
    } else {
      if (rest.empty()) return usage();
      call.function = rest[0];
      call.params.assign(rest.begin() + 1, rest.end());
      if (call.params.size() > kMaxParams)
        fprintf(stderr, "vrn-inspect: only the first %zu parameters are judged\n", kMaxParams);
    }
  } else if (!rest.empty() || call.request_init) {
    return usage();
  }

  Host host(o);
  if (!host.start()) return kExitUsage;
  int rc = 0;
  if (!o.replay.empty()) {
    rc = replay(o, host);
  } else {
    check_result r;
    bool inspected = host.judge(call, &r);
    print_verdict(o, call, r, inspected, 0);
  }
  if (o.stats) print_stats(o, host);
  host.stop();
  if (fflush(stdout) != 0) return kExitUsage;
  return rc;
}
