#include <gtest/gtest.h>
#include <pcre.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "compiler/exclusion_compiler.h"
#include "test_support.h"
#include "vrn.h"

using vrn_test::ChildResult;
using vrn_test::TempDir;

namespace {

// The compiled block PCRE gives for `pattern`, as the file must hold it.
std::string compiled_bytes(const std::string& pattern) { return vrn_test::pcre_compiled_bytes(pattern); }

struct Compiler {
  TempDir dir;
  std::string list = dir.file("pd-combined.txt");
  std::string out = dir.file("pd-combined-compiled");

  ChildResult run(std::vector<std::string> args = {}) {
    return vrn_test::run_in_child([&] {
      std::vector<char*> argv{const_cast<char*>("vrn-exclusion-compiler")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      return vrn::run_exclusion_compiler(list.c_str(), out.c_str(), static_cast<int>(argv.size() - 1),
                                         argv.data());
    });
  }
  std::string output_file() {
    std::string s;
    EXPECT_TRUE(vrn_test::read_file(out, &s));
    return s;
  }
  // Names in the directory other than the list itself.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path() != list) names.push_back(e.path().filename());
    }
    return names;
  }
};

TEST(ExclusionCompiler, LineCuttingAndJoining) {
  struct Case {
    std::string list;
    std::string pattern;
  } cases[] = {
      {"a\nb\nc\n", "(a)|b|c"},
      {"a\r\n\r\nb\n", "(a)|b"},
      {"a\nab", "(a)|ab"},
      {"x\nab\rc", "(x)|ab"},   // CR just before the last character cuts both
      {"a\rb\n", "(a\rb)"},     // a CR inside a line stays
      {" \n", "( )"},           // a line of one blank is a fragment
      {"\n\nq\n\n", "(q)"},     // empty lines are skipped
      {"#c\n", "(#c)"},         // no comment syntax
      {"a(\nb)\n", "(a()|b)"},  // fragments are not isolated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Compiler cc;
    vrn_test::write_file(cc.list, c.list);
    ChildResult r = cc.run();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cc.output_file(), compiled_bytes(c.pattern));
  }
}

TEST(ExclusionCompiler, WritesMode0644AndNoTemporaryFile) {
  Compiler cc;
  vrn_test::write_file(cc.list, "a\nb\nc\n");
  mode_t old = umask(077);
  ChildResult r = cc.run();
  umask(old);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(cc.out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(cc.leftovers(), std::vector<std::string>{"pd-combined-compiled"});
}

TEST(ExclusionCompiler, FailuresAndQuietExits) {
  struct Case {
    const char* name;
    const char* list;  // null: no list file
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"missing list", nullptr, {"x"}, 0, "", ""},
      {"empty list", "", {"x"}, 0, "", ""},
      {"only line ends", "\n\r\n\n", {"x"}, 0, "", ""},
      {"trailing backslash", "a\\\nb\n", {"x"}, 255, "", "Can't compile OUT regex\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Compiler cc;
    if (c.list) vrn_test::write_file(cc.list, c.list);
    vrn_test::write_file(cc.out, "old compiled file");
    ChildResult r = cc.run(c.args);
    std::string err = c.err;
    if (auto p = err.find("OUT"); p != std::string::npos) err.replace(p, 3, cc.out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(vrn_test::file_exists(cc.out)) << "the old compiled file must be gone";
  }
}

TEST(ExclusionCompiler, UnwritableTargetDirectory) {
  Compiler cc;
  vrn_test::write_file(cc.list, "foo\n");
  cc.out = cc.dir.file("missing-dir/pd-combined-compiled");
  ChildResult r = cc.run();
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.err, "Can't write data for " + cc.out + " regex\n");
}

TEST(ExclusionCompiler, FailedWriteLeavesNoFile) {
  // A file size limit makes the write fail part-way, as a full disk would.
  Compiler cc;
  std::string list;
  for (int i = 0; i < 200; i++) list += "fragment_number_" + std::to_string(i) + "\n";
  vrn_test::write_file(cc.list, list);
  ChildResult r = vrn_test::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    char* argv[] = {const_cast<char*>("cmd"), nullptr};
    return vrn::run_exclusion_compiler(cc.list.c_str(), cc.out.c_str(), 1, argv);
  });
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.err, "Can't write data for " + cc.out + " regex\n");
  EXPECT_TRUE(cc.leftovers().empty());
}

TEST(ExclusionCompiler, TestSubjectOutput) {
  struct Case {
    const char* list;
    const char* subject;
    std::string out;
  } cases[] = {
      {"foo\n", "xfooy", "xfooy match\n"},
      {"foo\n", "bar", "bar no match\n"},
      {"foo\nbar\n", "fo", "fo no match\n"},  // (foo)|bar
      {"foo\nbar\n", "bar", "bar match\n"},
      // Eleven groups set: they do not fit 30 offsets, pcre_exec gives 0.
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)\n", "abcdefghijk", "abcdefghijk no match\n"},
      // A match that errs (the match limit is hit) is reported as no match.
      {"(a+)+$\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab no match\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    Compiler cc;
    vrn_test::write_file(cc.list, c.list);
    ChildResult r = cc.run({c.subject, "ignored"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(vrn_test::file_exists(cc.out));
  }
}

struct rlimit saved_nofile;
void restore_nofile() { setrlimit(RLIMIT_NOFILE, &saved_nofile); }

TEST(ExclusionCompiler, ListThatCannotBeOpened) {
  // The list exists, but no descriptor is left for opening it. The limit is
  // lifted again first thing at exit, for the process's own teardown.
  Compiler cc;
  vrn_test::write_file(cc.list, "foo\n");
  vrn_test::write_file(cc.out, "old compiled file");
  ChildResult r = vrn_test::run_in_child([&] {
    int lowest_free = dup(0);
    close(lowest_free);
    getrlimit(RLIMIT_NOFILE, &saved_nofile);
    atexit(restore_nofile);
    struct rlimit lim = {static_cast<rlim_t>(lowest_free), saved_nofile.rlim_max};
    setrlimit(RLIMIT_NOFILE, &lim);
    char* argv[] = {const_cast<char*>("cmd"), const_cast<char*>("foo"), nullptr};
    return vrn::run_exclusion_compiler(cc.list.c_str(), cc.out.c_str(), 2, argv);
  });
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Can't open file for reading\n");
  EXPECT_FALSE(vrn_test::file_exists(cc.out));
}

#if defined(__SANITIZE_ADDRESS__)
#define VRN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRN_TEST_ASAN 1
#endif
#endif

TEST(ExclusionCompiler, BuffersThatCannotBeAllocated) {
#ifdef VRN_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer's allocator ends the process on a refused allocation";
#else
  // Sparse lists whose sizes call for buffers beyond a limit on the address
  // space: 1 GiB fails the line buffer; 256 MiB gets the line buffer but not
  // the pattern buffer of twice its size.
  constexpr long kMiB = 1024 * 1024;
  struct Case {
    long size;
    const char* err;
  } cases[] = {
      {1024 * kMiB, "Can't alocate memory for file reading\n"},
      {256 * kMiB, "Can't alocate memory for file reading. Second buffer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Compiler cc;
    vrn_test::write_file(cc.list, "");
    ASSERT_EQ(truncate(cc.list.c_str(), c.size), 0);
    vrn_test::write_file(cc.out, "old compiled file");
    ChildResult r = vrn_test::run_in_child([&] {
      long pages = 0;
      FILE* statm = fopen("/proc/self/statm", "r");
      if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) return 2;
      fclose(statm);
      rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 512 * kMiB;
      struct rlimit lim = {limit, limit};
      setrlimit(RLIMIT_AS, &lim);
      char* argv[] = {const_cast<char*>("cmd"), const_cast<char*>("x"), nullptr};
      return vrn::run_exclusion_compiler(cc.list.c_str(), cc.out.c_str(), 2, argv);
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(vrn_test::file_exists(cc.out));
  }
#endif
}

TEST(ExclusionCompiler, DemoProgramRuns) {
  TempDir dir;
  vrn_test::write_file(dir.file("list"), "foo\n");
  ChildResult r = vrn_test::run_program(
      {VRN_DEMO_BIN, dir.file("list"), dir.file("out"), "xfooy"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "xfooy match\n");
}

}  // namespace
