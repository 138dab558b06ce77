// Compiling the joined exclusion pattern and writing its compiled block.
#include "exclusion/compile_regex.h"

#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/atomic_file.h"
#include "util/pcre_run.h"
#include "vrn.h"

namespace {

const char* test_subject = nullptr;

// Prints one of the failure messages, with the output path in place of its
// "%s", and ends the process as the command does.
[[noreturn]] void fail(const char* format, const char* path) {
  fprintf(stderr, format, path != nullptr ? path : "(null)");
  exit(255);
}

}  // namespace

namespace vrn {
void set_test_subject(const char* subject) { test_subject = subject; }
}  // namespace vrn

extern "C" VRN_API void vrn_compile_abs_regex(const char* joined_pattern, const char* output_path,
                                              int anchored) {
  // Without a pattern there is nothing to compile, and without a path the
  // block cannot be written: the failures the command reports for those.
  if (joined_pattern == nullptr) fail("Can't compile %s regex\n", output_path);
  if (output_path == nullptr) fail("Can't write data for %s regex\n", output_path);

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
  memcpy(copy, compiled, size);

  if (!vrn::write_file_atomically(output_path, copy, size, 0644)) {
    fail("Can't write data for %s regex\n", output_path);
  }

  if (test_subject != nullptr) {
    int options = PCRE_NO_START_OPTIMIZE | (anchored ? PCRE_ANCHORED : 0);
    int rc = vrn::pcre_run(compiled, nullptr, test_subject, static_cast<int>(strlen(test_subject)),
                           options);
    printf(rc > 0 ? "%s match\n" : "%s no match\n", test_subject);
  }
  pcre_free(compiled);
  free(copy);
}
