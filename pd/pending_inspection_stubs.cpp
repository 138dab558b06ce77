// TEMPORARY: weak stand-ins for inspection utilities that are built on other
// branches, so that the library links until they are merged. Each answers
// "nothing found". Delete this file once the real definitions are merged.
#include "vrn.h"

extern "C" {
VRN_API __attribute__((weak)) int vrn_check_exclude_list(void) { return 0; }
VRN_API __attribute__((weak)) int vrn_check_mail_heuristic(const char*) { return 0; }
VRN_API __attribute__((weak)) void vrn_extract_domain_name(const char* url, char* out) { out[0] = '\0'; }
VRN_API __attribute__((weak)) int vrn_check_if_file_marked_as_danger(const char*, const char*, int) { return 0; }
}
