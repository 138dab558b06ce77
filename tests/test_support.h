// Helpers shared by the test suites: temporary directories, whole-file
// reads and writes, and running code in a child process with its output
// captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vrn_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `data` to `path` (truncating). Fails the current test on error.
void write_file(const std::string& path, const std::string& data);
// Reads the whole file; returns false when it cannot be opened.
bool read_file(const std::string& path, std::string* out);
bool file_exists(const std::string& path);
// The compiled block PCRE gives for `pattern` (PCRE_INFO_SIZE bytes), as a
// compiled pattern file holds it; empty, failing the current test, when the
// pattern does not compile.
std::string pcre_compiled_bytes(const std::string& pattern);

struct ChildResult {
  int exit_status = -1;  // exit status, or -1 when the child did not exit normally
  int term_signal = 0;   // signal that ended the child, or 0
  std::string out;       // what it wrote to standard output
  std::string err;       // what it wrote to standard error
};

// Runs `body` in a forked child whose standard output and error are captured;
// the child exits with the value `body` returns (or with its own exit call).
ChildResult run_in_child(const std::function<int()>& body);

// Runs a program with arguments (argv[0] is the program path) and captures
// its output, with `cwd` as working directory when not empty.
ChildResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "");

}  // namespace vrn_test
