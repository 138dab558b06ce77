/*
 * Gives tests scratch files and child processes. Both child runners go through one fork helper:
 * the parent waits for the child to end, then decodes its wait status and reads back what it
 * wrote. Failures in setup are reported through gtest, and the helper then returns an empty or
 * default value.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vrn_test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vrn-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  char* made = mkdtemp(templ.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // path_ stays empty, which tells the destructor there is nothing to remove.
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(f.good()) << "cannot write " << path;
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << "cannot write " << path;
}

bool read_file(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f.good()) return false;
  std::ostringstream ss;
  // An empty file sets failbit on ss only, so the result is an empty string and true.
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string pcre_compiled_bytes(const std::string& pattern) {
  const char* err = nullptr;
  int off = 0;
  pcre* re = pcre_compile(pattern.c_str(), 0, &err, &off, nullptr);
  EXPECT_NE(re, nullptr) << pattern << ": " << (err ? err : "");
  if (re == nullptr) return {};
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  // The block is binary and may hold NUL bytes, hence the explicit length.
  std::string bytes(reinterpret_cast<const char*>(re), size);
  pcre_free(re);
  return bytes;
}

namespace {

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Forks; in the child runs `child` with stdout and stderr sent to temporary
// files; in the parent waits and collects both.
ChildResult fork_capture(const std::function<void()>& child) {
  ChildResult r;
  // Files, unlike pipes, cannot fill up and block the child while the parent sits in waitpid.
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "tmpfile failed";
    return r;
  }
  // Text still buffered here would be copied by fork and could turn up in the child's captured
  // output.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    child();
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  // Parent and child share the file offset, which the child's writes left at the end; without
  // rewinding, drain would read nothing.
  lseek(fileno(out), 0, SEEK_SET);
  lseek(fileno(err), 0, SEEK_SET);
  r.out = drain(fileno(out));
  r.err = drain(fileno(err));
  fclose(out);
  fclose(err);
  return r;
}

}  // namespace

ChildResult run_in_child(const std::function<int()>& body) {
  return fork_capture([&] {
    int rc = body();
    fflush(stdout);
    fflush(stderr);
    // Only the low 8 bits reach the parent: a body returning 256 shows as exit_status 0.
    exit(rc);
  });
}

ChildResult run_program(const std::vector<std::string>& argv, const std::string& cwd) {
  return fork_capture([&] {
    // 126 means the directory change failed, 127 below that execv did.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  });
}

}  // namespace vrn_test
