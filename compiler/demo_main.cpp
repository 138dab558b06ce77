// exclusion-compiler-demo LIST COMPILED [test-subject]
// Runs the exclusion list compiler against the given paths instead of the
// installed ones; used by the demo script and not installed.
#include <stdio.h>

#include "compiler/exclusion_compiler.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: exclusion-compiler-demo LIST COMPILED [test-subject]\n", stderr);
    return 2;
  }
  // The command sees its test subject as its first argument.
  return vrn::run_exclusion_compiler(argv[1], argv[2], argc - 2, argv + 2);
}
