// The exclusion list compiler: joins the administrator's pattern list into
// one alternation and hands it to vrn_compile_abs_regex.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compiler/exclusion_compiler.h"
#include "exclusion/compile_regex.h"
#include "vrn.h"

namespace vrn {

namespace {

// Cuts the line end of one line as read: a final LF or CR, and independently
// an LF or CR just before the final character. Returns the new length.
size_t cut_line_end(char* line, size_t n) {
  size_t len = n;
  if (line[n - 1] == '\n' || line[n - 1] == '\r') len = n - 1;
  if (n >= 2 && (line[n - 2] == '\n' || line[n - 2] == '\r')) len = n - 2;
  line[len] = '\0';
  return len;
}

}  // namespace

int run_exclusion_compiler(const char* list_path, const char* compiled_path, int argc, char** argv) {
  unlink(compiled_path);
  if (argc > 1) set_test_subject(argv[1]);

  struct stat st;
  if (stat(list_path, &st) != 0 || st.st_size <= 0) return 0;
  size_t size = static_cast<size_t>(st.st_size);

  char* line = static_cast<char*>(calloc(size + 1, 1));
  if (line == nullptr) {
    fputs("Can't alocate memory for file reading\n", stderr);
    exit(255);
  }
  size_t pattern_cap = 2 * (size + 1);
  char* pattern = static_cast<char*>(calloc(pattern_cap, 1));
  if (pattern == nullptr) {
    free(line);
    fputs("Can't alocate memory for file reading. Second buffer\n", stderr);
    exit(255);
  }
  FILE* list = fopen(list_path, "r");
  if (list == nullptr) {
    free(line);
    free(pattern);
    fputs("Can't open file for reading\n", stderr);
    exit(255);
  }

  size_t pattern_len = 0;
  int line_cap = size + 1 > 0x7fffffff ? 0x7fffffff : static_cast<int>(size + 1);
  while (!feof(list)) {
    if (fgets(line, line_cap, list) == nullptr) break;
    size_t n = strlen(line);
    if (n == 0) continue;
    n = cut_line_end(line, n);
    if (n == 0) continue;
    // The buffer was sized from the size first found; if the list grew since,
    // stop at what still fits rather than write past it.
    size_t extra = pattern_len == 0 ? n + 2 : n + 1;
    if (pattern_len + extra >= pattern_cap) break;
    if (pattern_len == 0) {
      pattern[0] = '(';
      memcpy(pattern + 1, line, n);
      pattern[n + 1] = ')';
    } else {
      pattern[pattern_len] = '|';
      memcpy(pattern + pattern_len + 1, line, n);
    }
    pattern_len += extra;
    pattern[pattern_len] = '\0';
  }

  if (pattern[0] != '\0') vrn_compile_abs_regex(pattern, compiled_path, 0);

  fclose(list);
  free(line);
  free(pattern);
  return 0;
}

}  // namespace vrn
