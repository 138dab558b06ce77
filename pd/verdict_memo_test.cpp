// The verdict memo against the checks without it: random sequences of
// calls (repeated and new inputs) mixed with script changes, whitelist and
// rule reloads, setting changes and danger marks appearing give the same
// verdict, rule id, mode, recognizer and info at every step, and repeated
// calls are answered from the memo.
#include "pd/verdict_memo.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "call_context.h"
#include "test_support.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

constexpr uint64_t kDefaultRecognizer = 0x2;
constexpr uint64_t kExclArgsMiss = 0x100;
constexpr uint64_t kExclScriptMiss = 0x200;
constexpr uint64_t kDomain = 0x400;
constexpr uint64_t kMail = 0x800;
constexpr uint64_t kNotRead = 0x1000;
constexpr uint64_t kDanger = 0x2000;
constexpr uint64_t kFileTest = 0x4000;
constexpr uint64_t kSmtp = 0x8000;
// Signature bits (word 1).
constexpr unsigned kEvil = 64, kPhp = 65, kPasswd = 66, kAdmin = 67, kOpenTag = 68, kLong = 69;

PdRule rule(uint32_t id, std::vector<uint64_t> masks, int32_t level = 0, PdChain chain = {0, 1},
            uint32_t kind = 0) {
  PdRule r;
  r.rule_id = id;
  r.kind = kind;
  r.level = level;
  r.chain = chain;
  r.info = "info-" + std::to_string(id);
  r.masks = std::move(masks);
  return r;
}

std::vector<uint64_t> mask(uint64_t word0, std::initializer_list<unsigned> bits) {
  std::vector<uint64_t> m = pd_mask(bits);
  m.resize(2);
  m[0] |= word0;
  return m;
}

// Eight entries, one per kind of condition: the open entry (all parameters,
// open mode), the first parameter with the script and its exclusion, the
// data, danger marks and the exclusion list (never kept), the exclusion and
// domain databases, the mail heuristic, the port-25 step, and the second
// parameter.
// `variant` shifts rule ids and drops a rule, for reloads; variant 2 asks
// no default recognizer, so that its calls that find no rule are answered
// by the memo's quick path.
PdDatabase database(int variant) {
  PdDatabase d;
  d.sig = 40 + variant;
  d.word_count = 2;
  d.confirm_base = 1000;
  d.template_bits = {(variant == 2 ? 0 : kDefaultRecognizer) | kNotRead | kExclArgsMiss | kExclScriptMiss};
  d.databases = {
      PdHsDatabase{{{"evil", kEvil, 0}, {"\\.php$", kPhp, 0}, {"etc/passwd", kPasswd, 0}, {"x{40}", kLong, 0}}},
      PdHsDatabase{{{"admin", kAdmin, 0}}},
      PdHsDatabase{{{"<\\?php", kOpenTag, 0}, {"evil", kEvil, 0}}},
      PdHsDatabase{{{"safe", 20, 0}}},         // exclusion database
      PdHsDatabase{{{"^bad\\.example", 21, 0}}},  // domain database
  };
  d.exclusion_db = 3;
  d.domain_db = 4;
  const uint32_t v = static_cast<uint32_t>(variant) * 1000;

  PdEntry open;
  open.name = "fopen";
  open.letter = 'f';
  open.flags = 0x1 | 0x8 | kNotRead;
  open.params_db = 0;
  open.rules = {rule(90001 + v, mask(kNotRead, {kPhp})), rule(90002 + v, mask(0, {kEvil}), 2),
                rule(120001 + v, mask(0, {kPasswd}))};
  if (variant == 1) open.rules.erase(open.rules.begin());

  PdEntry get;
  get.name = "file_get_contents";
  get.letter = 'g';
  get.flags = 0x1 | 0x10 | 0x20 | kExclScriptMiss;
  get.param0_db = 0;
  get.script_db = 1;
  get.exceptions = {PdException{kEvil, mask(0, {kEvil, kAdmin})}};
  get.rules = {rule(90010 + v, mask(0, {kPasswd}), 0, {5, 0}), rule(90011 + v, mask(kExclScriptMiss, {kEvil})),
               rule(80001 + v, mask(0, {kLong}), 1)};

  PdEntry put;
  put.name = "file_put_contents";
  put.letter = 'p';
  put.flags = 0x1 | 0x4 | 0x20;
  put.data_db = 2;
  put.param0_db = 0;
  put.rules = {rule(90020 + v, mask(0, {kOpenTag, kPhp}), 0, {0, 1}, 1), rule(90021 + v, mask(0, {kEvil}))};

  PdEntry unlink;
  unlink.name = "unlink";
  unlink.letter = 'u';
  unlink.flags = 0x1 | 0x8 | kDanger | kFileTest;
  unlink.params_db = 0;
  unlink.rules = {rule(90030 + v, mask(kDanger, {})), rule(90031 + v, mask(kFileTest, {kPhp}))};

  PdEntry curl;
  curl.name = "curl_init";
  curl.letter = 'c';
  curl.flags = 0x1 | 0x8 | 0x80 | kExclArgsMiss | kDomain;
  curl.params_db = 0;
  curl.rules = {rule(90040 + v, mask(kDomain, {})), rule(90041 + v, mask(kExclArgsMiss, {kEvil}))};

  PdEntry sock;
  sock.name = "fsockopen";
  sock.letter = 's';
  sock.flags = 0x1 | kMail;
  sock.rules = {rule(90050 + v, mask(kMail, {}))};

  // The port-25 step alone (flag 0x8000), without the mail step's flag: it
  // too reads every parameter.
  PdEntry smtp;
  smtp.name = "pfsockopen";
  smtp.letter = 'o';
  smtp.flags = 0x1 | kSmtp;
  smtp.rules = {rule(90070 + v, mask(kSmtp, {}))};

  PdEntry copy;
  copy.name = "copy";
  copy.letter = 'y';
  copy.flags = 0x1 | 0x40;
  copy.param1_db = 0;
  copy.rules = {rule(90060 + v, mask(0, {kPhp}))};

  d.entries = {open, get, put, unlink, curl, sock, smtp, copy};
  d.open_entry = 0;
  return d;
}

const char* const kScripts[] = {"/var/www/site/index.php", "/var/www/admin/tool.php", "/srv/safe/run.php"};
const char* const kParams[] = {"uploads/x.php", "/etc/passwd", "notes.txt", "evil.txt", "safe/evil.txt",
                               "http://bad.example/a", "http://good.example/evil", "smtp.example.com",
                               "h:25", "65561", "25", "80", "r", "w", "rb", "", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "/var/www/site/uploads/x.php", "/tmp/a.php", "/tmp/b.txt"};
// Files whose danger marks come and go.
const char* const kMarked[] = {"/var/www/site/uploads/x.php", "/var/www/admin/uploads/x.php", "/tmp/a.php",
                               "/tmp/b.txt"};
const char* const kData[] = {"", "<?php echo 1;", "plain text", "evil", "fopen(uploads/x.php"};

std::map<std::string, const pd_func_entry*>* g_entries;
void collect(const char* name, const char*, int, int, const pd_func_entry* e) {
  (*g_entries)[name ? name : ""] = e;
}

struct Call {
  std::string func;
  std::vector<std::string> params;
  std::string data;
  int32_t min_level = 0;
  uint32_t chain = 0;
  int log_fallback = 0;
};

class Memo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir_.path().c_str()), 0);
    ASSERT_TRUE(data_.make_lock_file());
    vrn_queue_buffer_init(0);
    std::string err;
    ASSERT_TRUE(data_.install_script_list({{kScripts[0], "site"}}, {}, &err)) << err;
    RuleSpec r;
    r.id = 300;
    r.pattern_text = "fopen(uploads/";
    r.pattern = Pattern{"fopen\\(uploads/"};
    r.kind = 1;
    ASSERT_TRUE(data_.install_script_rules("site", {r}, {}, &err)) << err;
  }
  void TearDown() override {
    vrn::pd::set_verdict_memo_enabled(true);
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    vrn_free_func_params_new();
    vrn_reset_logger_rce();
    vrn_set_exclude_list_opt(0);
    vrn_free_exclude_list();
    vrn_free_global_copy();
    vrn_set_data_directory(nullptr);
  }

  void install(int variant, int whitelist) {
    std::string err;
    ASSERT_TRUE(install_pd_database(database(variant), data_.path(".rules.v2"), &err)) << err;
    std::vector<WhitelistRecord> recs = {{kScripts[whitelist % 3], {90002, 90011, 90040, 91002}},
                                         {kScripts[(whitelist + 1) % 3], {90021, 90060}}};
    std::string bytes;
    ASSERT_TRUE(make_whitelist_v4(recs, &bytes));
    ASSERT_TRUE(data_.install_bytes("rules_whitelist", bytes));
    vrn_free_global_copy();
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    ASSERT_EQ(vrn_get_database_version(), 1);
    entries_.clear();
    g_entries = &entries_;
    ASSERT_EQ(vrn_func_foreach(collect), 1);
    ASSERT_EQ(entries_.size(), 8u);
    vrn_set_cur_php_fname(script_.c_str(), nullptr, 1);
  }

  // The check of `c`, as a host makes it.
  check_result check(const Call& c) {
    vrn_queue_buffer_add('a');
    vrn_test::set_params(c.params);
    std::string data = c.data;
    check_result res;
    memset(&res, 0xEE, sizeof res);
    vrn_pd_database_check(&res, entries_.at(c.func), data.data(), data.size(), c.log_fallback, c.min_level,
                          c.chain);
    return res;
  }

  void unmark(const std::string& path) {
    char hex[65] = {};
    vrn_make_sha256_ex(path.data(), path.size(), hex);
    unlink((malware_.path() + "/" + hex).c_str());
  }

  // `c` with one of its inputs changed.
  Call vary(Call c, std::mt19937& rng) {
    auto pick = [&](auto& arr) { return arr[rng() % (sizeof arr / sizeof arr[0])]; };
    switch (rng() % 4) {
      case 0:
        if (!c.params.empty()) {
          c.params[rng() % c.params.size()] = pick(kParams);
        } else {
          c.params.push_back(pick(kParams));
        }
        break;
      case 1:
        c.data = pick(kData);
        break;
      case 2:
        c.min_level = static_cast<int32_t>(rng() % 3);
        c.chain = rng() % 2 == 0 ? 5 : 0;
        break;
      default:
        if (!c.params.empty()) c.params.pop_back();
        break;
    }
    return c;
  }

  Call random_call(std::mt19937& rng) {
    static const char* const funcs[] = {"fopen", "file_get_contents", "file_put_contents", "unlink",
                                        "curl_init", "fsockopen", "pfsockopen", "copy"};
    auto pick = [&](auto& arr) { return arr[rng() % (sizeof arr / sizeof arr[0])]; };
    Call c;
    c.func = pick(funcs);
    int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; i++) c.params.push_back(pick(kParams));
    c.data = pick(kData);
    c.min_level = static_cast<int32_t>(rng() % 3);
    c.chain = rng() % 4 == 0 ? 5 : 0;
    c.log_fallback = rng() % 5 == 0;
    return c;
  }

  vrn_test::TempDir dir_;
  DataDir data_{dir_.path()};
  vrn_test::MalwareDir malware_;
  std::map<std::string, const pd_func_entry*> entries_;
  std::string script_ = kScripts[0];
};

class VerdictMemo : public Memo, public ::testing::WithParamInterface<unsigned> {};

TEST_P(VerdictMemo, SameAnswersWithAndWithoutTheMemo) {
  std::mt19937 rng(GetParam());
  int variant = 0, whitelist = 0;
  install(variant, whitelist);
  std::vector<Call> recent = {random_call(rng)};
  const uint64_t hits_before = vrn::pd::verdict_memo_hits();
  int checks = 0, found = 0;
  for (int step = 0; step < 4000; step++) {
    unsigned what = rng() % 200;
    if (what < 3) {
      script_ = kScripts[rng() % 3];
      vrn_set_cur_php_fname(script_.c_str(), nullptr, static_cast<int>(rng() % 2));
    } else if (what < 5) {
      whitelist++;
      install(variant, whitelist);
    } else if (what < 7) {
      variant = (variant + 1) % 3;
      install(variant, whitelist);
    } else if (what < 9) {
      if (rng() % 2) {
        vrn_set_logger_rce();
      } else {
        vrn_reset_logger_rce();
      }
    } else if (what < 10) {
      if (rng() % 2) {
        vrn_test::load_exclusion_list(data_.root(), "^/var/www/site/uploads/");
      } else {
        vrn_set_exclude_list_opt(0);
      }
    } else if (what < 20) {
      // Mostly a file a recent call names.
      std::string path = kMarked[rng() % 4];
      const Call& r = recent[rng() % recent.size()];
      for (const std::string& p : r.params) {
        if (!p.empty() && p[0] == '/') path = p;
      }
      if (rng() % 2) {
        malware_.mark(path);
      } else {
        unmark(path);
      }
    } else {
      // Mostly a call seen lately, as it was or with one input changed,
      // else a new one.
      unsigned kind = rng() % 6;
      Call c = kind < 3 ? recent[rng() % recent.size()]
               : kind < 5 ? vary(recent[rng() % recent.size()], rng)
                          : random_call(rng);
      if (recent.size() < 8) {
        recent.push_back(c);
      } else {
        recent[rng() % recent.size()] = c;
      }
      check_result with = check(c);
      vrn::pd::set_verdict_memo_enabled(false);
      check_result without = check(c);
      vrn::pd::set_verdict_memo_enabled(true);
      SCOPED_TRACE("step " + std::to_string(step) + " " + c.func + " script " + script_);
      ASSERT_EQ(with.found, without.found);
      ASSERT_EQ(with.verdict, without.verdict);
      ASSERT_EQ(with.rule_id, without.rule_id);
      ASSERT_EQ(with.mode, without.mode);
      ASSERT_EQ(with.reserved, without.reserved);
      ASSERT_EQ(with.rule_info, without.rule_info);
      ASSERT_STREQ(with.recognizer == nullptr ? "" : with.recognizer,
                   without.recognizer == nullptr ? "" : without.recognizer);
      checks++;
      found += with.found == 1 && with.rule_id != 0;
    }
  }
  // Repeats were answered from the memo, and the sequence found rules.
  EXPECT_GT(vrn::pd::verdict_memo_hits() - hits_before, static_cast<uint64_t>(checks / 4));
  EXPECT_GT(found, checks / 20);
}

INSTANTIATE_TEST_SUITE_P(Seeds, VerdictMemo, ::testing::Range(1u, 9u));

// A danger mark that appears between two identical calls of an entry with
// the danger-mark condition changes the verdict: such entries are never
// kept. The same call of a kept entry is answered from the memo.
TEST_F(Memo, FileSystemConditionsAreNotKept) {
  install(0, 0);
  Call c{"unlink", {"uploads/x.php"}, "", 0, 0, 0};
  EXPECT_EQ(check(c).found, 0u);
  malware_.mark("/var/www/site/uploads/x.php");
  EXPECT_EQ(check(c).rule_id, 90030u);

  Call open{"fopen", {"uploads/x.php", "w"}, "", 0, 0, 0};
  // The first call notes the key, the second keeps its answer, the third
  // is answered from the memo.
  const uint64_t hits = vrn::pd::verdict_memo_hits();
  EXPECT_EQ(check(open).rule_id, 90001u);
  EXPECT_EQ(check(open).rule_id, 90001u);
  EXPECT_EQ(vrn::pd::verdict_memo_hits(), hits);
  EXPECT_EQ(check(open).rule_id, 90001u);
  EXPECT_EQ(vrn::pd::verdict_memo_hits(), hits + 1);
  // A new request of the same script: not answered from the memo.
  vrn_set_cur_php_fname(script_.c_str(), nullptr, 1);
  EXPECT_EQ(check(open).rule_id, 90001u);
  EXPECT_EQ(check(open).rule_id, 90001u);
  EXPECT_EQ(vrn::pd::verdict_memo_hits(), hits + 1);
}

// A call answered by the memo's quick path (no rule, no recognizer, no
// counter) again and again, then its entry kept across a release of the
// database: the kept pointer names nothing, and nothing is answered for it.
TEST_F(Memo, AnEntryKeptAcrossAReleaseNamesNothing) {
  install(2, 0);
  Call open{"fopen", {"notes.txt", "r"}, "", 0, 0, 0};
  const uint64_t hits = vrn::pd::verdict_memo_hits();
  for (int i = 0; i < 5; i++) EXPECT_EQ(check(open).found, 0u) << i;
  EXPECT_EQ(vrn::pd::verdict_memo_hits(), hits + 3);
  Call dup = open;
  dup.log_fallback = 1;
  EXPECT_EQ(check(dup).verdict, static_cast<uint32_t>(VRN_VERDICT_LOG));
  EXPECT_EQ(vrn::pd::verdict_memo_hits(), hits + 4);

  vrn_pd_database_deinit();
  check_result res = check(open);
  EXPECT_EQ(res.found, 0u);
  EXPECT_EQ(res.verdict, 0u);
  EXPECT_EQ(res.rule_info, nullptr);
  EXPECT_EQ(check(dup).verdict, static_cast<uint32_t>(VRN_VERDICT_LOG));
  EXPECT_EQ(vrn::pd::verdict_memo_hits(), hits + 4);
}

}  // namespace

namespace {

// Two parameters of one length that differ only in bytes the memo's hash
// does not read (bytes 8 to 17 of 48): one slot set, told apart by the
// full compare of the bytes, however often each comes.
TEST_F(Memo, InputsThatShareTheirHashAreComparedInFull) {
  install(0, 0);
  Call evil{"fopen", {std::string(8, 'a') + "etc/passwd" + std::string(30, 'a'), "r"}, "", 0, 0, 0};
  Call plain{"fopen", {std::string(48, 'a'), "r"}, "", 0, 0, 0};
  const uint64_t hits = vrn::pd::verdict_memo_hits();
  for (int round = 0; round < 4; round++) {
    EXPECT_EQ(check(evil).rule_id, 120001u) << round;
    EXPECT_EQ(check(plain).found, 0u) << round;
  }
  EXPECT_GT(vrn::pd::verdict_memo_hits(), hits);
}

}  // namespace
