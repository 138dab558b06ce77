/*
 * Checks the host settings through the public setters and the internal getters, and the debug log
 * at two levels. The directory test looks at the descriptor itself, through /proc and fcntl, to
 * prove what was opened and closed. Record layout is tested on an in-memory stream with a given
 * time, since vrn_write_debug_log stamps with the current clock; its own test covers file names,
 * appending and cutting. The directory setting is process-wide, so its test ends by clearing it.
 */
#include "context/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "test_support.h"
#include "vrn.h"

namespace {

using vrn_test::TempDir;

std::string fd_target(int fd) {
  char link[64], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n < 0) return "";
  buf[n] = '\0';
  return buf;
}

// The /proc link shows a path with symbolic links resolved, so the expected path must be resolved
// too; one that cannot be is returned unchanged.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

TEST(MalwareDirectory, OpensReplacesAndClears) {
  TempDir a, b;
  vrn_test::write_file(a.file("plain"), "x");
  vrn_set_malware_directory_config(a.path().c_str());
  int fd1 = vrn::context::malware_dir_fd();
  ASSERT_GE(fd1, 0);
  EXPECT_EQ(vrn::context::malware_dir_path(), a.path().c_str());  // the host's pointer
  EXPECT_EQ(fd_target(fd1), real(a.path()));
  EXPECT_NE(fcntl(fd1, F_GETFD) & FD_CLOEXEC, 0);

  vrn_set_malware_directory_config(b.path().c_str());
  int fd2 = vrn::context::malware_dir_fd();
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(fd_target(fd2), real(b.path()));
  // The setter closes before it opens, so the new directory may get the same number; fcntl on fd1
  // would then find the new descriptor, not a closed one.
  if (fd1 != fd2) {
    EXPECT_EQ(fcntl(fd1, F_GETFD), -1);  // the first one was closed
  }

  // A file or a missing path: no descriptor, the path is kept.
  std::string file = a.file("plain");
  // O_DIRECTORY makes the open of a plain file fail, after the previous descriptor is already
  // closed.
  vrn_set_malware_directory_config(file.c_str());
  EXPECT_EQ(vrn::context::malware_dir_fd(), -1);
  EXPECT_EQ(fcntl(fd2, F_GETFD), -1);
  EXPECT_EQ(vrn::context::malware_dir_path(), file.c_str());
  // A valid directory is set first, so the -1 that follows comes from the empty path and not from
  // the failed open before it.
  vrn_set_malware_directory_config(a.path().c_str());
  ASSERT_GE(vrn::context::malware_dir_fd(), 0);
  vrn_set_malware_directory_config("");
  EXPECT_EQ(vrn::context::malware_dir_fd(), -1);
  vrn_set_malware_directory_config(nullptr);
  EXPECT_EQ(vrn::context::malware_dir_fd(), -1);
  EXPECT_EQ(vrn::context::malware_dir_path(), nullptr);
}

TEST(Flags, TestFlagStaysZero) {
  EXPECT_EQ(vrn_is_test_env_enabled(), 0);
  vrn_check_test_enabled();
  EXPECT_EQ(vrn_is_test_env_enabled(), 0);
}

TEST(Flags, RceLogModeIsPerThread) {
  vrn_reset_logger_rce();
  vrn_set_logger_rce();
  EXPECT_EQ(vrn_is_rce_logger_log_mode(), 1);
  EXPECT_TRUE(vrn::context::rce_log_mode());
  // The getter returns 0 or 1, so a -1 left here would show that the thread did not store its
  // results.
  int other_before = -1, other_after_set = -1;
  std::thread t([&] {
    other_before = vrn_is_rce_logger_log_mode();
    vrn_set_logger_rce();
    other_after_set = vrn_is_rce_logger_log_mode();
    vrn_reset_logger_rce();
  });
  t.join();
  EXPECT_EQ(other_before, 0);
  EXPECT_EQ(other_after_set, 1);
  EXPECT_EQ(vrn_is_rce_logger_log_mode(), 1);  // the other thread's reset did not reach here
  vrn_reset_logger_rce();
  EXPECT_EQ(vrn_is_rce_logger_log_mode(), 0);
  EXPECT_FALSE(vrn::context::rce_log_mode());
}

std::string record(int kind, long long sec, long long usec, const char* msg) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  vrn::context::write_debug_record(f, kind, sec, usec, msg);
  // The stream's buffer and length are certain only after a flush or close, so the close comes
  // before they are read; the buffer is then freed here.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(DebugLog, RecordKindsAndMilliseconds) {
  struct Case {
    int kind;
    long long usec;
    const char* want;
  } cases[] = {
      {1, 5000, "[1700000000.5] hello\n"},    // 5 ms: no leading zeros
      {1, 50999, "[1700000000.50] hello\n"},  // microseconds are cut, not rounded
      {1, 999, "[1700000000.0] hello\n"},
      {1, 999999, "[1700000000.999] hello\n"},
      {2, 123456, "[1700000000.123] hello"},
      {0, 5000, "hello"},
      {3, 5000, "hello\n"},
      {-7, 5000, "hello\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(record(c.kind, 1700000000, c.usec, "hello"), c.want);
}

TEST(DebugLog, PerProcessFileAppendAndCut) {
  TempDir dir;
  std::string base = dir.file("dbg");
  std::string file = base + "." + std::to_string(getpid());
  EXPECT_EQ(vrn_write_debug_log(base.c_str(), 1, "hello %d", 7), 0);
  EXPECT_EQ(vrn_write_debug_log(base.c_str(), 0, "%s", "alone"), 0);
  // The record of kind 0 before this one ended without a newline, so this text continues its line
  // and the file ends in "aloneend" and one newline.
  EXPECT_EQ(vrn_write_debug_log(base.c_str(), 3, "%s", "end"), 0);
  std::string got;
  ASSERT_TRUE(vrn_test::read_file(file, &got));
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\[[1-9][0-9]*\.(0|[1-9][0-9]{0,2})\] hello 7\naloneend\n)")))
      << got;
  EXPECT_FALSE(vrn_test::file_exists(base));

  // A message longer than the buffer keeps one byte less than it.
  std::string big(20000, 'm');
  std::string cut_base = dir.file("cut");
  // Kind 0 adds nothing to the text, so the file holds just the 15999 characters that fit before
  // the terminator.
  vrn_write_debug_log(cut_base.c_str(), 0, "%s", big.c_str());
  ASSERT_TRUE(vrn_test::read_file(cut_base + "." + std::to_string(getpid()), &got));
  EXPECT_EQ(got, std::string(vrn::context::kDebugMessageMax - 1, 'm'));

  // The process id in the name is the writer's own.
  std::string child_base = dir.file("child");
  // The child prints its process id, which comes back in r.out and names the file to look for.
  auto r = vrn_test::run_in_child([&] {
    vrn_write_debug_log(child_base.c_str(), 0, "from child");
    printf("%d", static_cast<int>(getpid()));
    return 0;
  });
  ASSERT_EQ(r.exit_status, 0);
  ASSERT_TRUE(vrn_test::read_file(child_base + "." + r.out, &got)) << r.out;
  EXPECT_EQ(got, "from child");
  EXPECT_FALSE(vrn_test::file_exists(child_base + "." + std::to_string(getpid())));

  // Unopenable file or null path: nothing written, still 0.
  EXPECT_EQ(vrn_write_debug_log(dir.file("missing/dbg").c_str(), 1, "x"), 0);
  EXPECT_EQ(vrn_write_debug_log(nullptr, 1, "x"), 0);
  // A path too long for the name buffer is cut rather than overflowing it.
  std::string longp = dir.path() + "/" + std::string(5000, 'p');
  EXPECT_EQ(vrn_write_debug_log(longp.c_str(), 1, "x"), 0);
}

}  // namespace
