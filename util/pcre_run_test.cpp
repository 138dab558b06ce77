#include "util/pcre_run.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <string>

#include "vrn/stats.h"

namespace {

pcre* compile(const char* text) {
  const char* err;
  int off;
  pcre* p = pcre_compile(text, 0, &err, &off, nullptr);
  EXPECT_NE(p, nullptr) << err;
  return p;
}

TEST(PcreRun, MatchesAndMisses) {
  pcre* p = compile("ab+c");
  EXPECT_GT(vrn::pcre_run(p, nullptr, "abbbc", 5, PCRE_ANCHORED), 0);
  EXPECT_EQ(vrn::pcre_run(p, nullptr, "xabc", 4, PCRE_ANCHORED), PCRE_ERROR_NOMATCH);
  EXPECT_GT(vrn::pcre_run(p, nullptr, "xabc", 4, 0), 0);
  EXPECT_EQ(vrn::pcre_run(nullptr, nullptr, "abc", 3, 0), PCRE_ERROR_NOMATCH);
  EXPECT_EQ(vrn::pcre_run(p, nullptr, nullptr, 3, 0), PCRE_ERROR_NOMATCH);
  pcre_free(p);
}

// A nested repeat over a long subject recurses once per repetition; with
// PCRE's defaults this overflows the stack. The wrapper's limit stops it,
// counts the hit and answers that it could not decide.
TEST(PcreRun, NestedRepeatOverLongSubjectHitsLimit) {
  pcre* p = compile("(a|b)*c");
  std::string subject(100000, 'a');
  uint64_t before = vrn_pcre_limit_hits();
  EXPECT_EQ(vrn::pcre_run(p, nullptr, subject.data(), static_cast<int>(subject.size()),
                          PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE),
            vrn::kPcreLimitHit);
  EXPECT_EQ(vrn_pcre_limit_hits(), before + 1);
  pcre_free(p);
}

// A stored extra keeps its study data and a lower limit; a higher limit, a
// JIT pointer and a tables pointer are not used. The extra may lie unaligned.
TEST(PcreRun, StoredExtraKeepsStudyAndLowerLimitsOnly) {
  pcre* p = compile("(?:x|z)*y");
  const char* err = nullptr;
  pcre_extra* studied = pcre_study(p, 0, &err);
  alignas(8) unsigned char buf[sizeof(pcre_extra) + 1];
  pcre_extra e{};
  if (studied != nullptr) e = *studied;
  e.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_TABLES | PCRE_EXTRA_EXECUTABLE_JIT;
  e.match_limit = 5;  // far too low for the subject below
  e.tables = reinterpret_cast<const unsigned char*>(1);
  e.executable_jit = reinterpret_cast<void*>(1);
  memcpy(buf + 1, &e, sizeof e);
  std::string subject(50, 'x');
  subject += 'y';
  uint64_t before = vrn_pcre_limit_hits();
  EXPECT_EQ(vrn::pcre_run(p, buf + 1, subject.data(), static_cast<int>(subject.size()), 0),
            vrn::kPcreLimitHit);
  EXPECT_EQ(vrn_pcre_limit_hits(), before + 1);
  e.match_limit = ~0UL;  // above the library's: the library's applies
  memcpy(buf + 1, &e, sizeof e);
  EXPECT_GT(vrn::pcre_run(p, buf + 1, subject.data(), static_cast<int>(subject.size()), 0), 0);
  pcre_free_study(studied);
  pcre_free(p);
}

}  // namespace

// The match budget grows with the subject: a greedy repeat anchored at the
// start backtracks over the whole subject, about a call per byte, and still
// decides after megabytes of padding; the budget stays linear in the length.
TEST(PcreRun, BudgetGrowsWithTheSubject) {
  EXPECT_EQ(vrn::pcre_match_limit(0), vrn::kPcreMatchLimit);
  EXPECT_EQ(vrn::pcre_match_limit(1000), vrn::kPcreMatchLimit);
  EXPECT_EQ(vrn::pcre_match_limit(10u << 20), (10ul << 20) * vrn::kPcreMatchPerByte);
  pcre* p = compile(".*eval\\s*\\(\\s*base64_decode");
  for (size_t pad : {size_t{1} << 20, size_t{4} << 20}) {
    std::string subject = "<?php eval(base64_decode('x'));/*" + std::string(pad, 'x') + "*/";
    uint64_t before = vrn_pcre_limit_hits();
    EXPECT_GT(vrn::pcre_run(p, nullptr, subject.data(), subject.size(),
                            PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE),
              0)
        << pad;
    EXPECT_EQ(vrn_pcre_limit_hits(), before) << pad;
  }
  pcre_free(p);
}
