// Inputs shaped to slip past a check, end to end through the public
// interface over files made by the builder: values padded past the
// parameter table's 1024 bytes, a zero byte before the payload, megabytes of
// padding after a payload whose confirmation backtracks over the whole
// subject, and data longer than one scan takes. Each must be judged whole:
// the verdict is the one the payload alone gets.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "call_context.h"
#include "pd_fixtures.h"
#include "test_support.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

const char kScript[] = "/var/www/site/index.php";
constexpr uint32_t kBase = 1000;  // confirm_base

using vrn_test::any_chain_rule;
using vrn_test::entry_named;

class WholeInputs : public vrn_test::DataDirTest {
 protected:
  WholeInputs() : DataDirTest(kScript) {}
  void load_pd(const PdDatabase& d) {
    std::string err;
    ASSERT_TRUE(install_pd_database(d, data_.path(".rules.v2"), &err)) << err;
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  }
  void load_rules(const RulesSpec& s) {
    std::string err;
    ASSERT_TRUE(data_.install_rules(s, RulesPlace::plain, {}, &err)) << err;
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  }
  static const pd_func_entry* entry(const char* name) {
    found_ = nullptr;
    wanted_ = name;
    vrn_pd_database_func_foreach([](const char* n, const char*, int, int, const pd_func_entry* e) {
      if (n != nullptr && strcmp(n, wanted_) == 0) found_ = e;
    });
    EXPECT_NE(found_, nullptr) << name;
    return found_;
  }
  // The rule id of the pd check of the current call (0: none).
  static uint32_t pd_check(const char* func, char* data = nullptr, uint64_t length = 0) {
    check_result res;
    vrn_pd_database_check(&res, entry(func), data, length, 0, 0, 1);
    return res.found ? res.rule_id : 0;
  }

  static inline const pd_func_entry* found_ = nullptr;
  static inline const char* wanted_ = nullptr;
};

// Writes into an upload directory of PHP files: parameter 0 must end in
// ".php" and hold "uploads/".
PdDatabase upload_rules(const std::vector<std::string>& functions) {
  PdDatabase d;
  d.word_count = 2;
  d.confirm_base = kBase;
  d.databases.push_back(PdHsDatabase{{{"\\.php$", 64, 0}, {"uploads/", 65, 0}}});
  uint32_t id = 100;
  for (const std::string& f : functions) {
    PdEntry e = entry_named(f, 0x20);
    e.param0_db = 0;
    e.rules = {any_chain_rule(id++, pd_mask({64, 65}))};
    d.entries.push_back(e);
  }
  return d;
}

// One signature, reported as `signature_id`, that the scan `db` of
// function `func` runs, and rule `rule_id` needing bit 64.
PdDatabase one_signature(const char* pattern, uint32_t signature_id, const char* func,
                         uint64_t flags, PdDbIndex PdEntry::*db, uint32_t rule_id) {
  PdDatabase d;
  d.word_count = 2;
  d.confirm_base = kBase;
  d.databases.push_back(PdHsDatabase{{{pattern, signature_id, 0}}});
  PdEntry e = entry_named(func, flags);
  e.*db = 0;
  e.rules = {any_chain_rule(rule_id, pd_mask({64}))};
  d.entries = {e};
  return d;
}

TEST_F(WholeInputs, PathPaddedPastTheTableIsJudgedWhole) {
  const std::vector<std::string> functions = {"file_put_contents", "rename", "copy", "include"};
  load_pd(upload_rules(functions));
  std::string padded = "uploads/";
  for (int i = 0; i < 600; i++) padded += "./";
  padded += "a.php";
  ASSERT_GT(padded.size(), 1024u);
  for (size_t i = 0; i < functions.size(); i++) {
    vrn_test::set_params({padded, "x"});
    EXPECT_EQ(pd_check(functions[i].c_str()), 100 + i) << functions[i];
    vrn_test::set_params({"uploads/a.txt", "x"});
    EXPECT_EQ(pd_check(functions[i].c_str()), 0u) << functions[i];
  }
  // The table the hosts read keeps its own form: the first 1024 bytes,
  // recorded as 1023.
  vrn_test::set_params({padded});
  int it = 0, len = 0;
  const char* v = vrn_get_params_new(&it, &len);
  EXPECT_EQ(len, 1023);
  EXPECT_EQ(std::string(v), padded.substr(0, 1024));
}

TEST_F(WholeInputs, ZeroByteBeforeThePayload) {
  PdDatabase d = one_signature("<\\?php", 64, "fprintf", 0x8, &PdEntry::params_db, 200);
  load_pd(d);
  const std::string payload("\0<?php system($_GET['c']);", 26);
  vrn_test::set_params({"Resource id #5", "%s", payload});
  EXPECT_EQ(pd_check("fprintf"), 200u);
  // The table keeps the value up to its zero byte, with the given length.
  int index = 2, len = 0;
  EXPECT_STREQ(vrn_get_params_index_new(&index, &len), "");
  EXPECT_EQ(len, 26);
}

// A caller may free (or reuse) its buffer as soon as the add returns; a
// lent value is read where the caller keeps it.
TEST_F(WholeInputs, ValuesOutliveTheCallersBuffer) {
  PdDatabase d = upload_rules({"copy"});
  load_pd(d);
  std::string padded = "uploads/" + std::string(3000, '/') + "a.php";
  vrn_free_func_params_new();
  {
    std::vector<char> buf(padded.begin(), padded.end());
    ASSERT_EQ(vrn_add_func_param_new(buf.data(), buf.size()), 0);
    memset(buf.data(), 'z', buf.size());
  }
  EXPECT_EQ(pd_check("copy"), 100u);
  vrn_free_func_params_new();
  ASSERT_EQ(vrn_add_func_param_lent(padded.c_str(), padded.size()), 0);
  EXPECT_EQ(pd_check("copy"), 100u);
  vrn_free_func_params_new();
}

// A webshell followed by a long comment: the confirmation, written as the
// rule sources recommend, backtracks over the whole subject. It must still
// decide, without a limit hit.
TEST_F(WholeInputs, ConfirmationOverMegabytesOfPadding) {
  PdDatabase d = one_signature("eval\\s*\\(\\s*base64_decode", kBase, "file_put_contents", 0x4,
                               &PdEntry::data_db, 300);
  d.confirms = {PdConfirm{64, ".*eval\\s*\\(\\s*base64_decode", 0, std::nullopt}};
  load_pd(d);
  for (size_t pad : {size_t{0}, size_t{1} << 20, size_t{3} << 20}) {
    std::string data = "<?php eval(base64_decode($_POST['x'])); /*" + std::string(pad, 'x') + "*/";
    EXPECT_EQ(pd_check("file_put_contents", data.data(), data.size()), 300u) << pad;
    EXPECT_EQ(vrn_last_check_limit_hit(), 0) << pad;
  }
  // Reported by the scan, not confirmed from the first byte: no match.
  std::string elsewhere = "<?php echo 1;\n eval(base64_decode('x')); /*" + std::string(1 << 20, 'x') + "*/";
  EXPECT_EQ(pd_check("file_put_contents", elsewhere.data(), elsewhere.size()), 0u);

  // A confirmation that runs out of its (stored, lower) budget confirms: the
  // rule refuses, and the host sees why.
  d.confirms[0].match_limit = 10;
  load_pd(d);
  uint64_t hits = vrn_pcre_limit_hits();
  EXPECT_EQ(pd_check("file_put_contents", elsewhere.data(), elsewhere.size()), 300u);
  EXPECT_EQ(vrn_last_check_limit_hit(), 1);
  EXPECT_EQ(vrn_pcre_limit_hits(), hits + 1);
  vrn_test::set_params({});
  std::string small = "<?php echo 1;";
  d.confirms[0].match_limit = std::nullopt;
  load_pd(d);
  EXPECT_EQ(pd_check("file_put_contents", small.data(), small.size()), 0u);
  EXPECT_EQ(vrn_last_check_limit_hit(), 0);
}

// A rule's main pattern over the call's data (the rules copy's check).
TEST_F(WholeInputs, DataPatternOverMegabytesOfPadding) {
  RulesSpec s;
  RuleSpec r;
  r.id = 400;
  r.pattern_text = "(?s).*<\\?php";
  r.pattern = Pattern{*r.pattern_text};
  s.rules = {r};
  s.chains = {{1, "every", 1, {0}}};
  load_rules(s);
  for (size_t pad : {size_t{0}, size_t{2} << 20}) {
    std::string data = "<?php" + std::string(pad, 'x');
    check_result res;
    vrn_check_chain(nullptr, &res, 0, "file_put_contents", data.data(), data.size(), 0, 1);
    EXPECT_EQ(res.rule_id, 400u) << pad;
    EXPECT_EQ(vrn_last_check_limit_hit(), 0) << pad;
    data = "<?ph" + std::string(pad, 'x');
    vrn_check_chain(nullptr, &res, 0, "file_put_contents", data.data(), data.size(), 0, 1);
    EXPECT_EQ(res.found, 0u) << pad;
  }
}

// Data longer than one Hyperscan scan takes (4 GiB) is not scanned in part:
// it counts as matching the entry's signatures. The pages are reserved, not
// touched: nothing reads them.
TEST_F(WholeInputs, DataTooLongToScanWholeMatches) {
  PdDatabase d = one_signature("<\\?php", 64, "fwrite", 0x4, &PdEntry::data_db, 500);
  load_pd(d);
  const size_t size = (size_t{1} << 32) + 64;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  char* data = static_cast<char*>(p);
  EXPECT_EQ(pd_check("fwrite", data, size), 500u);
  EXPECT_EQ(vrn_last_check_limit_hit(), 1);
  char small[] = "plain text";
  EXPECT_EQ(pd_check("fwrite", small, strlen(small)), 0u);
  EXPECT_EQ(vrn_last_check_limit_hit(), 0);
  munmap(p, size);
}

}  // namespace
