// vrn-exclusion-compiler [test-subject]
// Compiles the administrator's exclusion pattern list into the file that the
// inspection library loads, and optionally tries a text against it.
#include "compiler/exclusion_compiler.h"
#include "util/paths.h"

int main(int argc, char** argv) {
  return vrn::run_exclusion_compiler(vrn::kExclusionListPath, vrn::kExclusionCompiledPath, argc, argv);
}
