/*
 * Runs vrn_compile_abs_regex in child processes, because a failure ends the process with status
 * 255 and the results are read from its output streams. The test subject is set inside the child,
 * so it does not carry over to other tests.
 */
#include "exclusion/compile_regex.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "vrn.h"

using vrn_test::ChildResult;
using vrn_test::TempDir;

namespace {

TEST(CompileAbsRegex, AnchoredTestMatch) {
  TempDir dir;
  std::string out = dir.file("c");
  for (int anchored : {0, 1}) {
    ChildResult r = vrn_test::run_in_child([&] {
      vrn::set_test_subject("xfooy");
      vrn_compile_abs_regex("(foo)", out.c_str(), anchored);
      return 0;
    });
    // "foo" starts at offset 1: a free search finds it, while an anchored one tries only offset 0,
    // where "x" stands.
    EXPECT_EQ(r.out, anchored ? "xfooy no match\n" : "xfooy match\n");
  }
}

TEST(CompileAbsRegex, NullPatternOrPathFailsWithItsMessage) {
  TempDir dir;
  std::string out = dir.file("c");
  struct Case {
    const char* name;
    const char* pattern;
    const char* path;
    std::string err;
  } cases[] = {
      {"null pattern", nullptr, out.c_str(), "Can't compile " + out + " regex\n"},
      {"null path", "(foo)", nullptr, "Can't write data for (null) regex\n"},
      {"both null", nullptr, nullptr, "Can't compile (null) regex\n"},
  };
  // The pattern is checked before the path, so the case with both null reports the compile
  // failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = vrn_test::run_in_child([&] {
      vrn::set_test_subject("foo");
      vrn_compile_abs_regex(c.pattern, c.path, 0);
      return 0;
    });
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(vrn_test::file_exists(out));
  }
}

}  // namespace
