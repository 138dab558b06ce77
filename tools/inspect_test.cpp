// The rule compiler and the host simulator together, as a rule author and
// a host author use them: a source with every built-in condition compiled
// into a temporary data directory, calls judged by vrn-inspect with the
// verdict each condition must give, and a replay of a thousand calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vrn.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"



namespace {

using json = nlohmann::json;
using vrn_test::ChildResult;
using vrn_test::TempDir;

// The status test counts this text: sig 9, eleven rules and nine functions, so adding a rule or
// function here changes the line expected there. The scan lists decide where signatures look:
// fopen scans param0, so php is matched against the path opened, while file_put_contents scans
// param1, so eval is matched against the bytes written. The raw string ends at the first closing
// parenthesis followed by a double quote, so YAML added here must not contain that pair.
const char kSource[] = R"(sig: 9
signatures:
  - name: php
    regex: '\.php$'
  - name: eval
    literal: 'eval('
    confirm: '.*eval\(base64_decode\('
  - name: shell_script
    regex: '/shell[^/]*\.php$'
functions:
  - name: fopen
    scan: [param0]
  - name: include
  - name: require
  - name: file_get_contents
  - name: unlink
  - name: copy
  - name: fsockopen
  - name: curl_init
  - name: file_put_contents
    scan: [param1]
rules:
  - {id: 1001, function: fopen, when: [php, write_mode], unless: [excluded_param]}
  - {id: 90001, function: include, when: [danger_mark], kind: 4}
  - {id: 1002, function: require, when: [danger_or_excluded]}
  - {id: 1003, function: file_get_contents, when: [excluded_param], kind: 1}
  - {id: 1004, function: unlink, when: [not_excluded_param]}
  - {id: 1005, function: copy, when: [not_excluded_script]}
  - {id: 2001, function: fsockopen, when: [mail_port]}
  - {id: 120001, function: curl_init, when: [blocked_domain]}
  - {id: 1006, function: file_put_contents, when: [eval], level: 5, chain: 7}
  - {id: 1007, function: file_put_contents, when: [eval]}
  - {id: 3001, request_init: true, when: [shell_script]}
exclusions:
  - '/cache/'
domains:
  - evil.example
whitelist:
  scripts:
    /var/www/site/tool.php: [1001]
)";

// The default calling script is chosen to be neutral: its path has no /cache/ part, is not in the
// whitelist and does not match shell_script, so a verdict comes from the call and not from the
// caller. Its directory matters too, because the relative name marked.php in the include and
// require cases has to resolve to /var/www/site/marked.php, the path that gets the danger marker.
const char kScript[] = "/var/www/site/index.php";

// GoogleTest builds a new fixture object for each test, so each test compiles into its own
// directory. That is why the status test can cut the database in half without disturbing the
// others.
class InspectTest : public ::testing::Test {
 protected:
  // Order matters. Nothing here creates data_, so the rule compiler has to run before the
  // exclusion list is written below it. The malware directory is made by hand before the marker
  // goes in. A failed ASSERT in SetUp keeps the test body from running against a half-built
  // installation.
  void SetUp() override {
    data_ = dir_.file("data");
    malware_ = dir_.file("malware");
    vrn_test::write_file(dir_.file("rules.yaml"), kSource);
    ChildResult r = vrn_test::run_program({VRN_RULEC_BIN, "--data-dir", data_, dir_.file("rules.yaml")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // A danger marker for /var/www/site/marked.php.
    ASSERT_EQ(mkdir(malware_.c_str(), 0755), 0);
    // The marker is found by a hash of this text, so it has to be the absolute path that the
    // relative name marked.php resolves to. A different spelling of the same file would give
    // another hash, and the danger_mark cases would then be allowed.
    const std::string marked = "/var/www/site/marked.php";
    // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits, and the last byte holds the
    // terminating zero. Clearing the array first keeps it a valid C string when it is joined to
    // the directory name below.
    char hex[65] = {0};
    vrn_make_sha256_ex(marked.data(), marked.size(), hex);
    // The file is empty: its name, the hash in hexadecimal, is all that the marker says.
    vrn_test::write_file(malware_ + "/" + hex, "");
    // The administrator's exclusion list, compiled into the data directory.
    ChildResult c = vrn_test::run_in_child([&] {
      // This list is separate from the exclusions in the YAML source, which name /cache/. It gives
      // danger_or_excluded its second way to fire: /var/www/site/adminx/y.php has no marker, yet
      // rule 1002 must block it because this pattern covers it. The temporary string behind
      // c_str() lives until the end of the full expression, so the pointer stays valid for the
      // whole call.
      vrn_compile_abs_regex("/var/www/site/adminx/.*", (data_ + "/pd-combined-compiled").c_str(), 0);
      return 0;
    });
    ASSERT_EQ(c.exit_status, 0) << c.err;
  }

  // One call through vrn-inspect --json; the parsed verdict.
  json inspect(const std::vector<std::string>& call, const std::vector<std::string>& options = {}) {
    // The command line is put together in three parts: the installation, then the options of the
    // case, then the call. The call goes last because it carries the function name and its
    // parameters, which are taken by position.
    std::vector<std::string> argv = {VRN_INSPECT_BIN, "--data-dir", data_, "--malware-dir", malware_, "--json"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), call.begin(), call.end());
    ChildResult r = vrn_test::run_program(argv);
    // EXPECT is used instead of ASSERT because a fatal assertion returns without a value and so
    // does not compile in a function that returns json.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The third argument turns parse exceptions off. Output that is not JSON gives a discarded
    // value instead, and the next check then reports the raw text that the program printed.
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  TempDir dir_;
  std::string data_, malware_;
};

// In this table the action follows from the verdict: 4 is block, 5 and 2 are log, and 0 is allow.
// rule_id is 0 when no rule decided, which holds for the allowed calls and also for the log
// fallback, where verdict 2 comes without a rule.
struct Expect {
  const char* what;
  std::vector<std::string> call;  // --script, path, function, params...
  std::vector<std::string> options;
  const char* action;
  unsigned rule_id;
  unsigned verdict;
  unsigned mode;
};

// Two rules on file_put_contents look for the same eval signature, and the options decide between
// them. Without options 1007 answers, since 1006 is bound to chain 7. With chain 7 and minimum
// level 5, rule 1006 answers, its level being exactly 5. With minimum level 6 the call is allowed,
// so neither 1006 nor 1007, which names no level, may answer.
TEST_F(InspectTest, EveryBuiltinConditionGivesItsVerdict) {
  const std::string s = kScript;
  const std::vector<Expect> cases = {
      {"write_mode: a PHP file opened for writing", {"--script", s, "fopen", "uploads/x.php", "w"}, {}, "block", 1001, 4, 0},
      {"write_mode: mode r is a read", {"--script", s, "fopen", "uploads/x.php", "r"}, {}, "allow", 0, 0, 0},
      {"write_mode: mode rb is a read", {"--script", s, "fopen", "uploads/x.php", "rb"}, {}, "allow", 0, 0, 0},
      {"write_mode: rb+ writes", {"--script", s, "fopen", "uploads/x.php", "rb+"}, {}, "block", 1001, 4, 0},
      {"signature: not a PHP file", {"--script", s, "fopen", "uploads/x.txt", "w"}, {}, "allow", 0, 0, 0},
      {"unless excluded_param", {"--script", s, "fopen", "/var/www/site/cache/x.php", "w"}, {}, "allow", 0, 0, 0},
      {"whitelist exempts the script", {"--script", "/var/www/site/tool.php", "fopen", "uploads/x.php", "w"}, {}, "allow", 0, 0, 0},
      {"danger_mark", {"--script", s, "include", "marked.php"}, {}, "block", 90001, 4, 1},
      {"danger_mark: no marker", {"--script", s, "include", "other.php"}, {}, "allow", 0, 0, 0},
      {"danger_or_excluded: marker", {"--script", s, "require", "marked.php"}, {}, "block", 1002, 4, 2},
      {"danger_or_excluded: admin list", {"--script", s, "require", "/var/www/site/adminx/y.php"}, {}, "block", 1002, 4, 2},
      {"danger_or_excluded: neither", {"--script", s, "require", "other.php"}, {}, "allow", 0, 0, 0},
      {"excluded_param", {"--script", s, "file_get_contents", "/var/www/site/cache/a.txt"}, {}, "block", 1003, 4, 1},
      {"excluded_param: not listed", {"--script", s, "file_get_contents", "/tmp/a.txt"}, {}, "allow", 0, 0, 0},
      {"not_excluded_param", {"--script", s, "unlink", "/tmp/a.txt"}, {}, "block", 1004, 4, 0},
      {"not_excluded_param: listed", {"--script", s, "unlink", "/var/www/site/cache/a.txt"}, {}, "allow", 0, 0, 0},
      {"not_excluded_script", {"--script", s, "copy", "a", "b"}, {}, "block", 1005, 4, 0},
      {"not_excluded_script: listed", {"--script", "/var/www/site/cache/s.php", "copy", "a", "b"}, {}, "allow", 0, 0, 0},
      {"mail_port", {"--script", s, "fsockopen", "smtp.example", "25"}, {}, "block", 2001, 4, 0},
      {"mail_port: web port", {"--script", s, "fsockopen", "example.com", "80"}, {}, "allow", 0, 0, 0},
      {"mail_port: in the host argument", {"--script", s, "fsockopen", "tcp://smtp.example:25"}, {}, "block", 2001, 4, 0},
      {"mail_port: modulo 65536", {"--script", s, "fsockopen", "smtp.example", "65561"}, {}, "block", 2001, 4, 0},
      {"mail_port: float text", {"--script", s, "fsockopen", "smtp.example", "2.5e1"}, {}, "block", 2001, 4, 0},
      {"blocked_domain: internal id", {"--script", s, "curl_init", "http://www.evil.example/x"}, {}, "log", 120001, 5, 0},
      {"blocked_domain: subdomain", {"--script", s, "curl_init", "https://cdn.evil.example/"}, {}, "log", 120001, 5, 0},
      {"blocked_domain: other", {"--script", s, "curl_init", "http://notevil.example/"}, {}, "allow", 0, 0, 0},
      {"confirmed signature", {"--script", s, "file_put_contents", "a.txt", "eval(base64_decode('x'))"}, {}, "block", 1007, 4, 0},
      {"confirmation fails", {"--script", s, "file_put_contents", "a.txt", "eval($x)"}, {}, "allow", 0, 0, 0},
      {"chain and level", {"--script", s, "file_put_contents", "a", "eval(base64_decode("}, {"--chain", "7", "--min-level", "5"}, "block", 1006, 4, 0},
      {"level too low", {"--script", s, "file_put_contents", "a", "eval(base64_decode("}, {"--chain", "7", "--min-level", "6"}, "allow", 0, 0, 0},
      {"log fallback", {"--script", s, "unlink", "/var/www/site/cache/a.txt"}, {"--log-fallback"}, "log", 0, 2, 0},
      {"request init", {"--script", "/var/www/site/shell2.php", "--request-init"}, {}, "block", 3001, 4, 0},
      {"request init: other script", {"--script", s, "--request-init"}, {}, "allow", 0, 0, 0},
      {"function not inspected", {"--script", s, "strlen", "x"}, {}, "allow", 0, 0, 0},
  };
  for (const Expect& e : cases) {
    // The trace is attached to failures raised inside inspect() too, so a bad exit status or
    // unreadable output also names the case it belongs to.
    SCOPED_TRACE(e.what);
    // Each case starts a new vrn-inspect process, so no state kept in memory by one call can
    // influence the verdict of the next.
    json j = inspect(e.call, e.options);
    // Reading a key that is not in the object yields a null value here instead of an exception, so
    // a field left out of the output shows up as an ordinary mismatch with its case name.
    EXPECT_EQ(j["action"], e.action);
    EXPECT_EQ(j["rule_id"], e.rule_id);
    EXPECT_EQ(j["verdict"], e.verdict);
    EXPECT_EQ(j["mode"], e.mode);
    // The recognizer's name is tied to the verdict number and not to the action. Both 5 and 2 are
    // logged, but 5 names the internal recognizer, as for rule 120001, and 2 names the log
    // recognizer of the fallback.
    if (e.verdict == 4) {
      EXPECT_EQ(j["recognizer"], "Common recognizer");
    }
    if (e.verdict == 5) {
      EXPECT_EQ(j["recognizer"], "Internal recognizer");
    }
    if (e.verdict == 2) {
      EXPECT_EQ(j["recognizer"], "Log recognizer");
    }
    if (e.verdict == 0) {
      EXPECT_TRUE(j["recognizer"].is_null());
    }
  }
}

TEST_F(InspectTest, TextOutputAndUsage) {
  // No marker directory is given, because the rules tried for fopen depend on the file name, the
  // mode and the exclusions and not on markers.
  ChildResult r = vrn_test::run_program(
      {VRN_INSPECT_BIN, "--data-dir", data_, "--script", kScript, "fopen", "uploads/x.php", "w"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fopen: block rule 1001 (Common recognizer, verdict 4, mode 0)\n");
  r = vrn_test::run_program({VRN_INSPECT_BIN, "--data-dir", data_, "--script", kScript, "strlen"});
  // The words in parentheses tell two kinds of allow apart. strlen has no entry under functions
  // and is therefore not inspected, whereas an inspected function that no rule matched prints a
  // bare allow.
  EXPECT_EQ(r.out, "strlen: allow (not inspected)\n");
  // The call names a function but no calling script, so it cannot be judged, and that must give
  // status 2 and not a verdict.
  EXPECT_EQ(vrn_test::run_program({VRN_INSPECT_BIN, "--data-dir", data_, "fopen"}).exit_status, 2);
  // The directory named empty is not created by the test. Having no rules to load ends with the
  // same status 2, so the message is checked as well to tell this case from a usage error.
  ChildResult none = vrn_test::run_program({VRN_INSPECT_BIN, "--data-dir", dir_.file("empty"), "--script", kScript, "fopen"});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_NE(none.err.find("no rules could be loaded"), std::string::npos) << none.err;
}

TEST_F(InspectTest, ReplayOfAThousandCalls) {
  // One kind of call with the verdict it must get, kept together so that the replay file and the
  // list of expected results are built from the same source and cannot drift apart.
  struct Line {
    std::string json_line;
    const char* action;
    unsigned rule_id;
  };
  // The kinds cover block, log and allow, a whitelisted script and a function that is not
  // inspected. The fsockopen line gives its port as the JSON number 25 and not as text, so the
  // replay reader has to accept numbers among the parameters.
  const std::vector<Line> kinds = {
      {R"({"script": "/var/www/site/index.php", "function": "fopen", "params": ["uploads/a.php", "w"]})", "block", 1001},
      {R"({"script": "/var/www/site/index.php", "function": "fopen", "params": ["uploads/a.php", "r"]})", "allow", 0},
      {R"({"script": "/var/www/site/tool.php", "function": "fopen", "params": ["uploads/a.php", "w"]})", "allow", 0},
      {R"({"script": "/var/www/site/index.php", "function": "fsockopen", "params": ["mx.example", 25]})", "block", 2001},
      {R"({"script": "/var/www/site/index.php", "function": "curl_init", "params": ["http://evil.example/"]})", "log", 120001},
      {R"({"script": "/var/www/site/index.php", "function": "include", "params": ["marked.php"]})", "block", 90001},
      {R"({"script": "/var/www/site/index.php", "function": "strlen", "params": ["x"], "data": "d"})", "allow", 0},
  };
  std::string replay;
  std::vector<const Line*> expected;
  for (int i = 0; i < 1000; i++) {
    // With seven kinds, i * 7 adds a multiple of seven, so the index comes down to i / 7 % 7.
    // Calls 0 to 6 are of kind 0, calls 7 to 13 of kind 1, and call 49 starts over at kind 0. A
    // thousand calls therefore go through the whole list many times. Adding or removing a kind
    // changes this order, but expected follows it by itself.
    const Line& l = kinds[(i * 7 + i / 7) % kinds.size()];
    replay += l.json_line + "\n";
    // The pointers refer to elements of kinds, which is const and outlives expected, so they stay
    // valid until the comparison.
    expected.push_back(&l);
  }
  vrn_test::write_file(dir_.file("calls.jsonl"), replay);
  ChildResult r = vrn_test::run_program({VRN_INSPECT_BIN, "--data-dir", data_, "--malware-dir", malware_, "--json",
                                         "--stats", "--replay", dir_.file("calls.jsonl")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::istringstream out(r.out);
  std::string line;
  // n numbers the verdict lines alone. Verdicts must come out in the order of the replay file,
  // since the nth one is compared with the nth expected entry.
  size_t n = 0;
  json stats;
  while (std::getline(out, line)) {
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    // The counters arrive as one more JSON line in the same output. Skipping it before n is used
    // keeps it from shifting the pairing of the verdicts, wherever it stands.
    if (j.contains("stats")) {
      stats = j["stats"];
      continue;
    }
    // This has to be fatal: with more verdicts than calls, the next lines would read past the end
    // of expected.
    ASSERT_LT(n, expected.size());
    EXPECT_EQ(j["action"], expected[n]->action) << "call " << n;
    EXPECT_EQ(j["rule_id"], expected[n]->rule_id) << "call " << n;
    n++;
  }
  // The loop alone would accept output that stops early, so the count is checked after it.
  EXPECT_EQ(n, 1000u);
  // The counters name the functions checked, sorted by total time.
  ASSERT_TRUE(stats.is_array());
  // An empty array would pass the ordering loop without comparing anything.
  ASSERT_FALSE(stats.empty());
  bool fopen_seen = false;
  for (size_t i = 0; i < stats.size(); i++) {
    if (stats[i]["name"] == "function fopen") fopen_seen = true;
    if (i > 0) {
      // The order is from the largest total down. Equal totals are allowed, since two functions
      // may well take the same measured time.
      EXPECT_GE(stats[i - 1]["total_ns"].get<uint64_t>(), stats[i]["total_ns"].get<uint64_t>());
    }
  }
  EXPECT_TRUE(fopen_seen) << stats.dump();

  // A line that is not a call is reported with its number; the rest are judged.
  vrn_test::write_file(dir_.file("bad.jsonl"), kinds[0].json_line + "\n{\"function\": 3}\n[1]\n" + kinds[3].json_line + "\n");
  ChildResult bad = vrn_test::run_program({VRN_INSPECT_BIN, "--data-dir", data_, "--replay", dir_.file("bad.jsonl")});
  // Status 1 says that the replay ran but some lines were refused. Status 2 is kept for a run that
  // could not judge at all, such as an unreadable replay.
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.err, dir_.file("bad.jsonl") + ":2: \"script\" must be a text\n" + dir_.file("bad.jsonl") +
                         ":3: not a JSON object\n");
  EXPECT_EQ(bad.out, "line 1: fopen: block rule 1001 (Common recognizer, verdict 4, mode 0)\n"
                     "line 4: fsockopen: block rule 2001 (Common recognizer, verdict 4, mode 0)\n");
  ChildResult bad_json =
      vrn_test::run_program({VRN_INSPECT_BIN, "--data-dir", data_, "--json", "--replay", dir_.file("bad.jsonl")});
  std::istringstream js(bad_json.out);
  std::vector<std::pair<int, std::string>> got;
  while (std::getline(js, line)) {
    json j = json::parse(line);
    // With --json the position is carried in the line field, which must hold the same file line
    // numbers as the text form.
    got.emplace_back(j["line"].get<int>(), j["function"].get<std::string>());
  }
  // The parentheses around the expected vector are needed: the preprocessor does not treat angle
  // brackets or braces as grouping, so the commas inside would otherwise split it into further
  // macro arguments.
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{1, "fopen"}, {4, "fsockopen"}}));
}

// Options stand anywhere before "--"; a parameter that looks like an option
// follows "--", and an unknown one is an error, never a parameter.
TEST_F(InspectTest, OptionsAfterTheFunctionNameAreOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Three of the cases reach this same line by different argument orders, which shows that the
  // order changes nothing in how the call is understood.
  const std::string block = "fopen: block rule 1001 (Common recognizer, verdict 4, mode 0)\n";
  // In the second case the script option stands between two parameters, and the call must still be
  // fopen with uploads/a.php and w. In the fourth, --a.php after the separator is a file name; it
  // ends in .php, so rule 1001 blocks it. In the fifth the separator comes before the function
  // name, which must still be read as the function. The JSON case compares the whole line, so the
  // order of the keys counts too.
  const std::vector<Case> cases = {
      {{"--script", kScript, "fopen", "uploads/a.php", "w", "--json"}, 0,
       R"({"function":"fopen","action":"block","verdict":4,"rule_id":1001,"recognizer":"Common recognizer","mode":0})"
       "\n"},
      {{"fopen", "uploads/a.php", "--script", kScript, "w"}, 0, block},
      {{"--script", kScript, "fopen", "uploads/a.php", "--mode", "w"}, 2, ""},
      {{"--script", kScript, "fopen", "--", "--a.php", "w"}, 0, block},
      {{"--script", kScript, "--", "fopen", "uploads/a.php", "w"}, 0, block},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VRN_INSPECT_BIN, "--data-dir", data_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildResult r = vrn_test::run_program(argv);
    EXPECT_EQ(r.exit_status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    // The one case with status 2 must fail for the right reason, the option it does not know. The
    // comparison before this already requires that it printed no verdict.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("unknown option --mode"), std::string::npos) << r.err;
    }
  }
}

// The status names what is installed and whether it loads: a sound data
// directory, the same with its pd database cut short, and an empty one.
TEST_F(InspectTest, StatusSaysWhatIsInstalledAndWhetherItLoads) {
  ChildResult s = vrn_test::run_program({VRN_INSPECT_BIN, "--status", "--data-dir", data_});
  EXPECT_EQ(s.exit_status, 0) << s.err;
  // The numbers are those of kSource: sig 9, its eleven rules and its nine functions. The path at
  // the end tells which file the rules were taken from.
  EXPECT_NE(s.out.find("rules load: yes (pd database), signature 9, 11 rules, 9 functions, from " + data_ +
                       "/.rules.v2\n"),
            std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find(".rules.v2"), std::string::npos);
  EXPECT_NE(s.out.find("loads, in use\n"), std::string::npos) << s.out;
  // The whitelist has a file of its own in the data directory, and the status has to list it
  // beside the database.
  EXPECT_NE(s.out.find("rules_whitelist"), std::string::npos) << s.out;

  std::string whole;
  ASSERT_TRUE(vrn_test::read_file(data_ + "/.rules.v2", &whole));
  // Cutting a database that was valid a moment ago leaves its beginning intact, so the loader has
  // to notice that the rest is gone. This changes data_ for good, which is why it comes after the
  // checks of the sound directory.
  vrn_test::write_file(data_ + "/.rules.v2", whole.substr(0, whole.size() / 2));
  ChildResult cut = vrn_test::run_program({VRN_INSPECT_BIN, "--status", "--json", "--data-dir", data_});
  EXPECT_EQ(cut.exit_status, 1) << cut.err;
  json j = json::parse(cut.out);
  EXPECT_EQ(j["loads"], false);
  // A database that does not load must count no rules, and not those that its surviving first half
  // might still describe.
  EXPECT_EQ(j["rules"], 0);
  bool seen = false;
  for (const json& f : j["files"]) {
    // The status lists several files, and this loop picks out the one that was cut. Without the
    // seen flag, a list that left it out would pass with nothing checked.
    if (f["file"] != ".rules.v2") continue;
    seen = true;
    EXPECT_EQ(f["loads"], false);
    // The size reported is that of the file as it is now. Both sides use the same integer
    // division, so an odd original size makes no difference.
    EXPECT_EQ(f["bytes"], whole.size() / 2);
  }
  EXPECT_TRUE(seen) << cut.out;

  ChildResult none = vrn_test::run_program({VRN_INSPECT_BIN, "--status", "--data-dir", dir_.file("empty")});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_NE(none.out.find("rules load: no"), std::string::npos) << none.out;
}

// Input a user may well give: a function name that is not UTF-8 under
// --json, and a replay "file" that cannot be read.
TEST_F(InspectTest, BadBytesAndUnreadableReplayAreReported) {
  ChildResult r = vrn_test::run_program(
      {VRN_INSPECT_BIN, "--data-dir", data_, "--json", "--script", kScript, "fo\xffpen", "x"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  json j = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. One bad byte becomes one such
  // character, and the letters around it are kept.
  EXPECT_EQ(j["function"], "fo\xef\xbf\xbdpen");
  // With the bad byte in it the name is not fopen, so no rule for fopen may apply.
  EXPECT_EQ(j["action"], "allow");

  // The path given is the temporary directory itself. It exists, so the failure has to be noticed
  // when it is read as a file, and no verdict may come before it.
  ChildResult d = vrn_test::run_program({VRN_INSPECT_BIN, "--data-dir", data_, "--replay", dir_.path()});
  EXPECT_EQ(d.exit_status, 2);
  EXPECT_NE(d.err.find("cannot read " + dir_.path()), std::string::npos) << d.err;
  EXPECT_EQ(d.out, "");
}

// Script rules, tried when no rule of the database matched, and a rules
// copy, used when no pd database is installed.
TEST(InspectScriptRules, ScriptRulesAndRulesCopy) {
  TempDir dir;
  const std::string data = dir.file("data");
  // Rule 5001 needs a .php suffix and one function, while 5002 names no function and so applies to
  // fopen as well. Both belong to upload.php alone. The group under the asterisk serves any
  // script, except that the whitelist takes legacy.php out of rule 5003.
  vrn_test::write_file(dir.file("scripts.yaml"), R"(functions:
  - name: fopen
    scan: [param0]
  - name: file_put_contents
  - name: mail
rules:
  - {id: 1001, function: fopen, when: [write_mode]}
script_rules:
  - script: /var/www/site/upload.php
    rules:
      - {id: 5001, param_suffix: '.php', functions: [file_put_contents]}
      - {id: 5002, prefix: 'GIF89a'}
  - script: '*'
    rules:
      - {id: 5003, data_pattern: '.*<\?php', functions: [file_put_contents]}
      - {id: 5004, mail: true, functions: [mail]}
whitelist:
  scripts:
    /var/www/site/legacy.php: [5003]
)");
  ChildResult r = vrn_test::run_program({VRN_RULEC_BIN, "--data-dir", data, dir.file("scripts.yaml")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The lambda refers to the data directory and starts a new process on each call. After the
  // second compile further down, the same lambda therefore judges by the rules copy without any
  // change.
  auto verdict = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VRN_INSPECT_BIN, "--data-dir", data};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult c = vrn_test::run_program(argv);
    EXPECT_EQ(c.exit_status, 0) << c.err;
    return c.out;
  };
  const std::string block5001 = "file_put_contents: block rule 5001 (Common recognizer, verdict 4, mode 0)\n";
  // This pair differs in nothing but the script: 5001 belongs to upload.php, so other.php writing
  // the same a.php is allowed.
  EXPECT_EQ(verdict({"--script", "/var/www/site/upload.php", "file_put_contents", "a.php", "x"}), block5001);
  EXPECT_EQ(verdict({"--script", "/var/www/site/other.php", "file_put_contents", "a.php", "x"}),
            "file_put_contents: allow\n");
  // Mode r keeps rule 1001 from matching, so the script rules get their turn and the GIF89a prefix
  // of the data triggers 5002. With mode w in the next check both rules would match, and 1001 must
  // win.
  EXPECT_EQ(verdict({"--script", "/var/www/site/upload.php", "--data", "GIF89a;", "fopen", "a.txt", "r"}),
            "fopen: block rule 5002 (Common recognizer, verdict 4, mode 0)\n");
  // The database's own rule comes first.
  EXPECT_EQ(verdict({"--script", "/var/www/site/upload.php", "--data", "GIF89a;", "fopen", "a.txt", "w"}),
            "fopen: block rule 1001 (Common recognizer, verdict 4, mode 0)\n");
  // No data rule looks at the file name here: a.txt is harmless as a name, and the PHP opening tag
  // in the data alone triggers 5003. legacy.php sends the same data and is let through by its
  // whitelist entry.
  EXPECT_EQ(verdict({"--script", "/var/www/site/x.php", "--data", "a<?php", "file_put_contents", "a.txt"}),
            "file_put_contents: block rule 5003 (Common recognizer, verdict 4, mode 0)\n");
  EXPECT_EQ(verdict({"--script", "/var/www/site/legacy.php", "--data", "a<?php", "file_put_contents", "a.txt"}),
            "file_put_contents: allow\n");
  EXPECT_EQ(verdict({"--script", "/var/www/site/x.php", "mail", "a@example.com", "hi"}),
            "mail: block rule 5004 (Common recognizer, verdict 4, mode 0)\n");

  ChildResult list = vrn_test::run_program(
      {VRN_RULEC_BIN, "--dump", data + "/phpvarnoth.compiled.rules/autorules.slist"});
  // The names rulec-0001 and rulec-0002 follow the order of the groups in the source, but the list
  // itself is sorted by script, so the asterisk, second in the source, is printed first.
  EXPECT_EQ(list.out, "rules region " + data + "/phpvarnoth.compiled.rules/autorules.slist (region dump)\n"
                      "script list\n"
                      "script \"*\" rules \"rulec-0002\"\n"
                      "script \"/var/www/site/upload.php\" rules \"rulec-0001\"\n");

  // A rules copy alone: the pd database goes, the copy decides.
  vrn_test::write_file(dir.file("copy.yaml"), R"(sig: 5
functions:
  - name: fopen
  - name: mail
rules_copy:
  - {id: 7001, param_suffix: '.php', functions: [fopen]}
  - {id: 7002, mail: true, functions: [mail], chain: 3}
)");
  // The new source goes into the same data directory on purpose. It has no ordinary rules, so the
  // compiler must also take away the database of the first compile; were that left behind, it
  // would still be used in place of the copy.
  r = vrn_test::run_program({VRN_RULEC_BIN, "--data-dir", data, dir.file("copy.yaml")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(vrn_test::file_exists(data + "/.rules.v2"));
  EXPECT_TRUE(vrn_test::file_exists(data + "/.rules"));
  EXPECT_TRUE(vrn_test::file_exists(data + "/.rulesdump"));
  EXPECT_EQ(verdict({"--script", "/var/www/site/x.php", "fopen", "a.php", "w"}),
            "fopen: block rule 7001 (Common recognizer, verdict 4, mode 0)\n");
  // Rule 7002 is bound to chain 3, so the call has to name that chain. Rule 7001 above gives no
  // chain and answers without one.
  EXPECT_EQ(verdict({"--chain", "3", "--script", "/var/www/site/upload.php", "mail", "a", "b"}),
            "mail: block rule 7002 (Common recognizer, verdict 4, mode 0)\n");
  ChildResult d = vrn_test::run_program({VRN_RULEC_BIN, "--dump", data + "/.rules"});
  // A rule without a chain is filed under chain 0, named any, and 7002 under its own chain 3. The
  // whole text is compared, the compiled size of the patterns included, so a change in how a
  // pattern is compiled shows up here as well.
  EXPECT_EQ(d.out, "rules region " + data + "/.rules (region dump)\n"
                   "db_signature 5\n"
                   "rule 7001 kind 0 level 0 flags 0 match_kind 0 file_check 0 mail_check 0 func_filter 1 pattern "
                   "\"(?s).*\" (73 bytes compiled) param_suffix \".php\"\n"
                   "rule 7002 kind 0 level 0 flags 0 match_kind 0 file_check 0 mail_check 1 func_filter 1 pattern "
                   "\"(?s).*\" (73 bytes compiled)\n"
                   "chain 0 name \"any\" any_chain 1 rules 7001\n"
                   "chain 3 name \"chain 3\" any_chain 0 rules 7002\n");

  // The status of a rules copy: its count, and its region dump loaded on
  // its own; a damaged one is refused on its own.
  ChildResult st = vrn_test::run_program({VRN_INSPECT_BIN, "--status", "--json", "--data-dir", data});
  EXPECT_EQ(st.exit_status, 0) << st.err;
  json sj = json::parse(st.out);
  EXPECT_EQ(sj["mode"], "rules copy");
  EXPECT_EQ(sj["sig"], 5);
  EXPECT_EQ(sj["rules"], 2);
  EXPECT_EQ(sj["chosen"], data + "/.rules");
  // A list without an entry for .rules gives null, which equals neither true nor false, so both
  // checks below fail instead of passing by accident.
  auto region_loads = [](const json& files) {
    for (const json& f : files)
      if (f["file"] == ".rules") return f["loads"];
    return json(nullptr);
  };
  EXPECT_EQ(region_loads(sj["files"]), true) << st.out;
  std::string region;
  ASSERT_TRUE(vrn_test::read_file(data + "/.rules", &region));
  // The first 64 bytes of a region that was valid before are kept, so the file still exists and
  // starts correctly but can no longer hold its two rules.
  vrn_test::write_file(data + "/.rules", region.substr(0, 64));
  st = vrn_test::run_program({VRN_INSPECT_BIN, "--status", "--json", "--data-dir", data});
  EXPECT_EQ(region_loads(json::parse(st.out)["files"]), false) << st.out;
}

}  // namespace



// A signature limited to some inputs, and a rule that needs any two of
// three signatures, judged through the library.
TEST(InspectLanguage, SignatureInputsAndAnyOf) {
  TempDir dir;
  const std::string data = dir.file("data");
  // The in lists tie a signature to one input: upload_dir and php_name look at the destination,
  // eval_call at the written data. decoder and request_input have no such list and follow the scan
  // list of the function. Rule 1002 asks for two of three signatures, whichever they are, and 1004
  // combines a position limit with a size limit.
  vrn_test::write_file(dir.file("lang.yaml"), R"(signatures:
  - {name: upload_dir, literal: '/uploads/', in: [param0]}
  - {name: php_name, regex: '\.php$', in: [param0]}
  - {name: eval_call, regex: 'eval\s*\(', in: [data]}
  - {name: decoder, regex: 'base64_decode|gzinflate|str_rot13'}
  - {name: request_input, regex: '\$_(GET|POST|REQUEST)'}
  - {name: big, min_size: 10, in: [data]}
  - {name: php_open_early, literal: '<?php', within: 8, in: [data]}
functions:
  - name: file_put_contents
    scan: [param0, data]
  - name: fwrite
    scan: [data]
  - name: fputs
    scan: [data]
  - name: fprintf
    scan: [data]
rules:
  - {id: 1004, function: fprintf, when: [php_open_early], unless: [big]}
  - {id: 1001, function: file_put_contents, when: [upload_dir, php_name]}
  - {id: 1003, functions: [fwrite, fputs], when: [eval_call]}
  - id: 1002
    function: file_put_contents
    when: [{any: [eval_call, decoder, request_input], count: 2}]
)");
  ChildResult r = vrn_test::run_program({VRN_RULEC_BIN, "--data-dir", data, dir.file("lang.yaml")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  struct Case {
    const char* path;
    const char* content;
    const char* verdict;
  };
  // Rule 1002 counts signatures that matched: eval(base64_decode( gives eval_call and decoder, and
  // the echo line gives request_input and decoder, two each. eval($x) gives one. In the last row
  // the file name contains eval( but eval_call looks at the data alone, so $_POST is the single
  // match and the call is allowed.
  const Case cases[] = {
      {"/var/www/uploads/a.php", "hello", "block rule 1001"},
      // The destination's signatures do not count in the written bytes.
      {"/var/www/notes.txt", "see /uploads/x.php", "allow"},
      {"/var/www/uploads/a.txt", "x.php", "allow"},
      // Two of three content signatures; one is not enough, and eval_call
      // does not count in the destination.
      {"/var/www/a.txt", "eval(base64_decode('x'))", "block rule 1002"},
      {"/var/www/a.txt", "echo $_GET['a']; base64_decode('x')", "block rule 1002"},
      {"/var/www/a.txt", "eval($x)", "allow"},
      {"/var/www/eval(.txt", "$_POST", "allow"},
  };
  // The content is handed over with --data and not as a second parameter, because the signatures
  // limited to data would not see it there.
  auto verdict = [&](const char* function, const char* path, const char* content) {
    ChildResult v = vrn_test::run_program(
        {VRN_INSPECT_BIN, "--data-dir", data, "--script", "/var/www/index.php", "--data", content, function, path});
    EXPECT_EQ(v.exit_status, 0) << v.err;
    return v.out;
  };
  for (const Case& c : cases) {
    // rfind with start position 0 can match at the very beginning only, so a result of 0 means
    // that the output starts with the expected text. The recognizer and mode after it are left out
    // of the comparison.
    EXPECT_EQ(verdict("file_put_contents", c.path, c.content).rfind(std::string("file_put_contents: ") + c.verdict, 0),
              0u)
        << c.path;
  }
  // One rule for two functions: each judges the call under the rule's id.
  EXPECT_EQ(verdict("fwrite", "3", "eval($x)"), "fwrite: block rule 1003 (Common recognizer, verdict 4, mode 0)\n");
  EXPECT_EQ(verdict("fputs", "3", "eval($x)"), "fputs: block rule 1003 (Common recognizer, verdict 4, mode 0)\n");
  EXPECT_EQ(verdict("fputs", "3", "echo 1"), "fputs: allow\n");
  // A size bound (at least 10 bytes) and a match that must end within the
  // first 8 bytes.
  const char* const block1004 = "fprintf: block rule 1004 (Common recognizer, verdict 4, mode 0)\n";
  // The opening tag is five bytes long and has to end within the first eight, so it may start at
  // offset 3 at the latest: 3 + 5 = 8 matches, 4 + 5 = 9 does not. The size bound works the other
  // way round, as an exemption: from 10 bytes on, big matches and the unless clause lifts the rule
  // even though the tag stands at the very start.
  EXPECT_EQ(verdict("fprintf", "3", "<?php 1"), block1004);
  EXPECT_EQ(verdict("fprintf", "3", "ab<?php"), block1004);     // ends at byte 7
  EXPECT_EQ(verdict("fprintf", "3", "abc<?php"), block1004);    // ends at byte 8
  EXPECT_EQ(verdict("fprintf", "3", "abcd<?php"), "fprintf: allow\n");  // 9 bytes
  EXPECT_EQ(verdict("fprintf", "3", "<?php 123"), block1004);          // 9 bytes: below the bound
  EXPECT_EQ(verdict("fprintf", "3", "<?php 1234"), "fprintf: allow\n");  // 10 bytes: big
}
