// One intercepted call end to end in pd database mode, the way a host drives
// it: the script /var/www/site/index.php calls fopen("uploads/x.php", "w"),
// and /var/www/site/uploads/x.php carries a danger marker. The pd database
// and the script rules are made by the builder in a temporary data
// directory and loaded with vrn_make_global_copy; the host finds the fopen
// entry through the enumeration, records the parameters and asks
// vrn_pd_database_check.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "call_context.h"
#include "test_support.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

const char kScript[] = "/var/www/site/index.php";
constexpr unsigned kPhpParamBit = 5;        // a parameter ends in .php
constexpr uint64_t kOpenModeBit = 0x1000;   // cleared for the read modes
constexpr uint64_t kDangerOrExcluded = 0x4000;
constexpr uint64_t kDefaultRecognizer = 0x2;
constexpr uint32_t kScriptRuleId = 300;

struct RoadOptions {
  uint32_t rule_id = 90001;
  bool clear_default_recognizer = false;  // an exception that always fires
};

// fopen (letter 'f', the open entry): its parameters scanned for ".php",
// the open-mode test, the danger mark and the exclusion list. Its one rule
// needs a .php parameter, a mode other than r or rb, and the danger mark.
PdDatabase road_database(const RoadOptions& o) {
  PdDatabase d;
  d.word_count = 1;
  d.confirm_base = 1000;  // the pattern ids below need no confirmation
  d.template_bits = {kDefaultRecognizer | kOpenModeBit};
  d.databases.push_back(PdHsDatabase{{{"\\.php$", kPhpParamBit, 0}}});
  PdEntry fopen;
  fopen.name = "fopen";
  fopen.letter = 'f';
  fopen.flags = 0x1 | 0x8 | 0x1000 | 0x4000;
  fopen.params_db = 0;
  if (o.clear_default_recognizer) fopen.exceptions.push_back(PdException{63, {0}});
  PdRule r;
  r.rule_id = o.rule_id;
  r.kind = 0;
  r.level = 1;
  r.chain = PdChain{0, 1};
  r.info = "road-info";
  r.masks = {(uint64_t{1} << kPhpParamBit) | kOpenModeBit | kDangerOrExcluded};
  fopen.rules = {r};
  d.entries = {fopen};
  d.open_entry = 0;
  return d;
}

std::map<std::string, const pd_func_entry*>* g_entries;
void collect(const char* name, const char*, int, int, const pd_func_entry* e) {
  (*g_entries)[name ? name : ""] = e;
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir_.path().c_str()), 0);
    ASSERT_TRUE(data_.make_lock_file());
    vrn_queue_buffer_init(0);
  }
  void TearDown() override {
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    vrn_free_func_params_new();
    vrn_reset_logger_rce();
    vrn_free_global_copy();
    vrn_set_data_directory(nullptr);
  }
  // Installs the database (and, when asked, script rules for the script)
  // and loads it; finds the fopen entry as a host does.
  void load(const RoadOptions& o, bool script_rules = false) {
    std::string err;
    if (script_rules) {
      ASSERT_TRUE(data_.install_script_list({{kScript, "site"}}, {}, &err)) << err;
      RuleSpec r;
      r.id = kScriptRuleId;
      r.pattern_text = "fopen(uploads/";
      r.pattern = Pattern{"fopen\\(uploads/"};
      r.use_func_filter = 1;  // answers only for the entry's own function
      r.func_filter = std::vector<std::string>{"fopen"};
      r.kind = 1;
      ASSERT_TRUE(data_.install_script_rules("site", {r}, {}, &err)) << err;
    }
    ASSERT_TRUE(install_pd_database(road_database(o), data_.path(".rules.v2"), &err)) << err;
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    ASSERT_EQ(vrn_get_database_version(), 1);
    std::map<std::string, const pd_func_entry*> entries;
    g_entries = &entries;
    ASSERT_EQ(vrn_func_foreach(collect), 1);
    ASSERT_EQ(entries.count("fopen"), 1u);
    fopen_ = entries["fopen"];
  }
  // The host's side of one fopen call: the queue code, the script, the
  // parameters, then the check.
  check_result call(const std::string& mode, int log_fallback = 0) {
    vrn_queue_buffer_add('a');
    vrn_queue_buffer_add('f');
    vrn_set_cur_php_fname(script_.c_str(), nullptr, 0);
    vrn_test::set_params({"uploads/x.php", mode});
    check_result res;
    memset(&res, 0xEE, sizeof res);
    data_buf_ = "fopen(uploads/x.php, " + mode + ")";
    vrn_pd_database_check(&res, fopen_, data_buf_.data(), data_buf_.size(), log_fallback, 0, 0);
    return res;
  }

  vrn_test::TempDir dir_;
  DataDir data_{dir_.path()};
  vrn_test::MalwareDir malware_;
  std::string script_ = kScript;
  std::string data_buf_;
  const pd_func_entry* fopen_ = nullptr;
};

TEST_F(Road, MarkedFileOpenedForWriting) {
  malware_.mark("/var/www/site/uploads/x.php");
  load({});
  vrn_test::CountingRules counting;
  check_result res = call("w");
  EXPECT_EQ(res.found, 1u);
  EXPECT_EQ(res.verdict, 4u);
  EXPECT_STREQ(res.recognizer, "Common recognizer");
  EXPECT_EQ(res.rule_id, 90001u);
  EXPECT_EQ(res.mode, 2u);  // the rule depends on the file test
  EXPECT_EQ(res.reserved, 0u);
  ASSERT_NE(res.rule_info, nullptr);
  EXPECT_EQ(memcmp(res.rule_info, "road-info", 9), 0);  // into the mapping
  EXPECT_EQ(vrn_result_action(&res, 1), 1);
  // The whole match counted under 400 + 'f'; the newest queue code marked.
  EXPECT_EQ(vrn_test::counted_ids(), std::vector<uint32_t>{400 + 'f'});
  EXPECT_STREQ(vrn_queue_buffer_string(), "F|a|");

  // Read modes clear the open-mode bit: no match, nothing marked.
  res = call("rb");
  EXPECT_EQ(res.found, 0u);
  EXPECT_STREQ(vrn_queue_buffer_string(), "f|a|F|a|");
}

TEST_F(Road, InternalVerdicts) {
  malware_.mark("/var/www/site/uploads/x.php");
  load({120001});
  check_result res = call("w");
  EXPECT_EQ(res.rule_id, 120001u);
  EXPECT_EQ(res.verdict, 5u);
  EXPECT_STREQ(res.recognizer, "Internal recognizer");
  EXPECT_EQ(res.mode, 2u);  // the internal rule changes only the verdict
  EXPECT_EQ(vrn_result_action(&res, 1), 0);

  vrn_free_global_copy();
  load({});
  vrn_set_logger_rce();
  res = call("w", 1);
  EXPECT_EQ(res.rule_id, 90001u);
  EXPECT_EQ(res.verdict, 5u);
  EXPECT_STREQ(res.recognizer, "Internal recognizer");
  EXPECT_EQ(res.mode, 2u);
  EXPECT_EQ(vrn_result_action(&res, 1), 0);
}

TEST_F(Road, NoMatchAndTheLogFallback) {
  load({});  // no marker: the rule does not match
  check_result res = call("w");
  check_result zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&res, &zero, sizeof res), 0);

  res = call("w", 1);
  EXPECT_EQ(res.found, 1u);
  EXPECT_EQ(res.verdict, 2u);
  EXPECT_EQ(res.rule_id, 0u);
  EXPECT_EQ(res.mode, 0u);
  EXPECT_EQ(res.rule_info, nullptr);
  EXPECT_STREQ(res.recognizer, "Log recognizer");
  EXPECT_EQ(vrn_result_action(&res, 1), 1);

  // Log mode does not make the log verdict internal.
  vrn_set_logger_rce();
  EXPECT_EQ(call("w", 1).verdict, 2u);
}

TEST_F(Road, ScriptRulesAnswerWhileTheDefaultRecognizerBitStaysSet) {
  load({}, true);  // no marker, so no pd rule matches
  check_result res = call("w");
  EXPECT_EQ(res.found, 1u);
  EXPECT_EQ(res.verdict, 4u);
  EXPECT_STREQ(res.recognizer, "Common recognizer");
  EXPECT_EQ(res.rule_id, kScriptRuleId);
  EXPECT_EQ(res.mode, 1u);  // kind 1
  EXPECT_STREQ(vrn_queue_buffer_string(), "f|a|");  // only a pd rule marks the queue
}

TEST_F(Road, ScriptRulesNotAskedOnceAnExceptionClearedTheBit) {
  load({90001, true}, true);
  EXPECT_EQ(call("w").found, 0u);
  check_result res = call("w", 1);
  EXPECT_EQ(res.verdict, 2u);
  EXPECT_STREQ(res.recognizer, "Log recognizer");
}

}  // namespace
