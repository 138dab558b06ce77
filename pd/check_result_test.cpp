#include "pd/check_result.h"

#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "vrn.h"

namespace {

using vrn::apply_final_rules;
using vrn::fill_match;

// A pd rule record followed by its one mask word, as the matcher hands it
// over (no database mapped: its info offset resolves to null).
struct PdRuleWithMask {
  vrn::pd_rule r;
  uint64_t mask0;
} __attribute__((packed));

PdRuleWithMask pd_rule_of(uint32_t id, uint32_t kind, uint64_t mask0) {
  PdRuleWithMask x;
  memset(&x, 0, sizeof x);
  x.r.rule_id = id;
  x.r.kind = kind;
  x.r.info_off = 12345;
  x.mask0 = mask0;
  return x;
}

check_result run_pd(uint32_t id, uint32_t kind, uint64_t mask0, int log_fallback = 0) {
  check_result res;
  memset(&res, 0, sizeof res);
  PdRuleWithMask x = pd_rule_of(id, kind, mask0);
  fill_match(&res, &x.r);
  apply_final_rules(&res, log_fallback);
  return res;
}

check_result run_rule(uint64_t id, uint32_t kind, uint32_t file_check) {
  rule r;
  memset(&r, 0, sizeof r);
  r.id = id;
  r.kind = kind;
  r.file_check = file_check;
  r.info = 0xABCD;
  check_result res;
  memset(&res, 0, sizeof res);
  fill_match(&res, &r);
  apply_final_rules(&res, 0);
  return res;
}

struct Expect {
  uint32_t verdict;
  const char* recognizer;
  uint32_t mode;
};

TEST(CheckResult, PdRuleModesAndInternalIds) {
  struct Case {
    uint32_t id, kind;
    uint64_t mask0;
    Expect want;
  } cases[] = {
      {119999, 0, 0x20, {4, "Common recognizer", 1}},
      {120000, 0, 0x20, {5, "Internal recognizer", 0}},
      {80000, 0, 0, {4, "Common recognizer", 1}},
      {79999, 0, 0, {4, "Common recognizer", 0}},
      {5, 1, 0, {4, "Common recognizer", 1}},
      // Kind 4 keeps mode 1 or 0 although the masks require the file bit.
      {90000, 4, 0x4000, {4, "Common recognizer", 1}},
      {5, 4, 0x4000, {4, "Common recognizer", 0}},
      // Any other kind with the file bit: mode 2 overrides mode 1.
      {90000, 2, 0x4000, {4, "Common recognizer", 2}},
      {5, 1, 0x4000 | 0x2000, {4, "Common recognizer", 2}},
      // The bit counts only in word 0's 0x4000; 0x2000 alone does not.
      {5, 2, 0x2000, {4, "Common recognizer", 0}},
      // Ids above 2^31 are negative as signed numbers: not internal.
      {0x80000000u, 0, 0, {4, "Common recognizer", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " kind " << c.kind << " mask " << c.mask0);
    check_result res = run_pd(c.id, c.kind, c.mask0);
    EXPECT_EQ(res.found, 1u);
    EXPECT_EQ(res.verdict, c.want.verdict);
    EXPECT_STREQ(res.recognizer, c.want.recognizer);
    EXPECT_EQ(res.mode, c.want.mode);
    EXPECT_EQ(res.rule_id, c.id);
    EXPECT_EQ(res.rule_info, nullptr);  // nothing mapped: the offset resolves to nothing
    EXPECT_EQ(res.reserved, 0u);
  }
}

TEST(CheckResult, RulesCopyRuleModes) {
  struct Case {
    uint64_t id;
    uint32_t kind, file_check;
    Expect want;
  } cases[] = {
      {7, 1, 2, {4, "Common recognizer", 2}},
      {7, 4, 2, {4, "Common recognizer", 0}},
      {80000, 4, 2, {4, "Common recognizer", 1}},
      {119999, 4, 2, {4, "Common recognizer", 1}},
      {7, 0, 1, {4, "Common recognizer", 0}},  // file_check 1 is not the file-test mode
      {7, 1, 0, {4, "Common recognizer", 1}},
      {120000, 0, 0, {5, "Internal recognizer", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " kind " << c.kind);
    check_result res = run_rule(c.id, c.kind, c.file_check);
    EXPECT_EQ(res.verdict, c.want.verdict);
    EXPECT_STREQ(res.recognizer, c.want.recognizer);
    EXPECT_EQ(res.mode, c.want.mode);
    EXPECT_EQ(res.rule_info, reinterpret_cast<const void*>(0xABCD));
  }
}

TEST(CheckResult, RuleIdIsTheLow32BitsOfTheRulesCopyId) {
  // 2^32 + 120005: its low 32 bits make it internal, and they are reported.
  check_result res = run_rule((1ULL << 32) + 120005, 0, 0);
  EXPECT_EQ(res.rule_id, 120005u);
  EXPECT_EQ(res.verdict, 5u);
}

TEST(CheckResult, LogModeMakesAMatchInternalButNotTheLogFallback) {
  vrn_set_logger_rce();
  check_result hit = run_pd(42, 0, 0);
  EXPECT_EQ(hit.verdict, 5u);
  EXPECT_STREQ(hit.recognizer, "Internal recognizer");
  EXPECT_EQ(hit.rule_id, 42u);

  check_result none;
  memset(&none, 0, sizeof none);
  apply_final_rules(&none, 1);
  EXPECT_EQ(none.found, 1u);
  EXPECT_EQ(none.verdict, 2u);
  EXPECT_STREQ(none.recognizer, "Log recognizer");

  // The flag is the calling thread's own.
  check_result other;
  std::thread([&] { other = run_pd(42, 0, 0); }).join();
  EXPECT_EQ(other.verdict, 4u);
  vrn_reset_logger_rce();
}

TEST(CheckResult, LogFallback) {
  check_result res;
  memset(&res, 0, sizeof res);
  apply_final_rules(&res, 0);
  check_result zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&res, &zero, sizeof res), 0);

  res.reserved = 77;
  apply_final_rules(&res, 1);
  EXPECT_EQ(res.found, 1u);
  EXPECT_EQ(res.verdict, 2u);
  EXPECT_EQ(res.rule_id, 0u);
  EXPECT_EQ(res.reserved, 0u);
  EXPECT_EQ(res.mode, 0u);
  EXPECT_EQ(res.rule_info, nullptr);
  EXPECT_STREQ(res.recognizer, "Log recognizer");

  // A match keeps its verdict; only reserved is cleared.
  PdRuleWithMask x = pd_rule_of(90000, 0, 0);
  memset(&res, 0, sizeof res);
  fill_match(&res, &x.r);
  res.reserved = 9;
  apply_final_rules(&res, 1);
  EXPECT_EQ(res.verdict, 4u);
  EXPECT_EQ(res.rule_id, 90000u);
  EXPECT_EQ(res.reserved, 0u);
}

TEST(CheckResult, ResultAction) {
  for (uint32_t verdict : {0u, 2u, 4u, 5u}) {
    check_result res;
    memset(&res, 0, sizeof res);
    res.verdict = verdict;
    for (int action : {0, 1, 7, -3}) {
      EXPECT_EQ(vrn_result_action(&res, action), verdict == 5 ? 0 : action);
    }
  }
  EXPECT_EQ(vrn_result_action(nullptr, 3), 3);
}

}  // namespace
