// Internal interface of the exclusion list compiler command.
#pragma once

namespace vrn {

// Runs the exclusion list compiler: reads the pattern list at list_path,
// compiles the joined alternation into compiled_path, and, when argc > 1,
// tries argv[1] against it. Returns the exit status (0); failures inside the
// compilation end the process with status 255 as the command does.
int run_exclusion_compiler(const char* list_path, const char* compiled_path, int argc, char** argv);

}  // namespace vrn
