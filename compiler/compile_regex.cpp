// Compiling the joined exclusion pattern and writing its compiled block.
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "compiler/compile_regex.h"
#include "util/atomic_file.h"
#include "vrn.h"

namespace {

// Compiles a pattern with PCRE, writes the compiled block to a file and then, if a subject was
// set, tries it and prints the result. set_test_subject has to run first and keeps only the
// pointer, so the string must outlive the compilation. Any failure ends the process with status
// 255.
const char* test_subject = nullptr;

[[noreturn]] void fail(const char* format, const char* path) {
  fprintf(stderr, format, path);
  exit(255);
}

}  // namespace

namespace vrn {
void set_test_subject(const char* subject) { test_subject = subject; }
}  // namespace vrn

extern "C" VRN_API void vrn_compile_abs_regex(const char* joined_pattern, const char* output_path,
                                              int anchored) {
  const char* error_text = nullptr;
  int error_offset = 0;
  pcre* compiled = pcre_compile(joined_pattern, 0, &error_text, &error_offset, nullptr);
  if (compiled == nullptr) fail("Can't compile %s regex\n", output_path);

  size_t size = 0;
  if (pcre_fullinfo(compiled, nullptr, PCRE_INFO_SIZE, &size) != 0) {
    fail("Can't get info for %s regex\n", output_path);
  }
  void* copy = calloc(1, size);
  if (copy == nullptr) fail("Can't allocate data for %s regex\n", output_path);
  // PCRE keeps the compiled pattern in one contiguous block of PCRE_INFO_SIZE bytes, so a flat
  // copy is complete.
  memcpy(copy, compiled, size);

  if (!vrn::write_file_atomically(output_path, copy, size, 0644)) {
    fail("Can't write data for %s regex\n", output_path);
  }

  if (test_subject != nullptr) {
    // Anchoring affects this trial only; the written block is the same either way.
    int options = PCRE_NO_START_OPTIMIZE | (anchored ? PCRE_ANCHORED : 0);
    int offsets[30];
    int rc = pcre_exec(compiled, nullptr, test_subject, static_cast<int>(strlen(test_subject)), 0,
                       options, offsets, 30);
    // Thirty offsets hold ten pairs, the whole match and groups 1 to 9; if a higher group is set,
    // rc is 0 and prints as no match, as do negative error codes.
    printf(rc > 0 ? "%s match\n" : "%s no match\n", test_subject);
  }
  pcre_free(compiled);
  free(copy);
}
