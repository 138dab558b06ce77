// Internal interface of the compile operation (vrn_compile_abs_regex) for
// the exclusion list compiler command.
#pragma once

namespace vrn {

// Sets the text that vrn_compile_abs_regex tries against the new pattern;
// null means no test.
void set_test_subject(const char* subject);

}  // namespace vrn
