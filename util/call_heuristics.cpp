// Call heuristics: does an intercepted call send mail or connect to a mail
// port, and which host does a URL-like parameter name. Both read only the
// parameter table of the current call and allocate nothing.
#include <stdlib.h>
#include <string.h>

#include "util/call_heuristics.h"

#include "vrn.h"

namespace {

using vrn::context::CallView;

constexpr size_t kAddressCopy = 256;  // stream_socket_client address, terminator included
constexpr size_t kDomainMax = 255;    // characters of a host name kept

// A port as the heuristic reads it: strtol in base 10 (leading white space
// and a sign allowed, no digits give 0), taken as a 32-bit int.
bool is_mail_port(const char* text) {
  int port = static_cast<int>(strtol(text, nullptr, 10));
  return port == 25 || port == 465 || port == 587;
}

// Whether the call has a parameter i of at least one byte.
bool has_param(const CallView& call, int i) { return call.count > i && call.param(i).len > 0; }
const char* param_value(const CallView& call, int i) { return call.param(i).ptr; }

}  // namespace

int vrn::mail_heuristic(const CallView& call, const char* func_name) {
  if (func_name == nullptr) return 0;
  if (strcmp(func_name, "mail") == 0) return 1;
  if (strcmp(func_name, "fsockopen") == 0 || strcmp(func_name, "pfsockopen") == 0) {
    return has_param(call, 1) && is_mail_port(param_value(call, 1)) ? 1 : 0;
  }
  if (strcmp(func_name, "stream_socket_client") == 0) {
    if (!has_param(call, 0)) return 0;
    // The address is "host:port" (or a scheme, "://", host, ":", port):
    // the port is read after the first ":" of its first 255 characters.
    char address[kAddressCopy] = {};
    strncpy(address, param_value(call, 0), kAddressCopy - 1);
    const char* colon = strchr(address, ':');
    return colon != nullptr && is_mail_port(colon + 1) ? 1 : 0;
  }
  if (strcmp(func_name, "socket_connect") == 0) {
    return has_param(call, 2) && is_mail_port(param_value(call, 2)) ? 1 : 0;
  }
  return 0;
}

extern "C" VRN_API int vrn_check_mail_heuristic(const char* func_name) {
  return vrn::mail_heuristic(vrn::context::view_of_call(), func_name);
}

extern "C" VRN_API void vrn_extract_domain_name(const char* url, char* out) {
  if (out == nullptr) return;
  out[0] = '\0';
  if (url == nullptr || url[0] == '\0') return;
  // Texts of up to three characters, whole or after the scheme, are copied
  // as they are.
  if (strnlen(url, 4) <= 3) {
    strcpy(out, url);
    return;
  }
  const char* scheme_end = strstr(url, "://");
  const char* host = scheme_end != nullptr ? scheme_end + 3 : url;
  if (strnlen(host, 4) <= 3) {
    strcpy(out, host);
    return;
  }
  if (strncmp(host, "www.", 4) == 0) host += 4;
  size_t n = 0;
  while (n < kDomainMax && host[n] != '\0' && host[n] != ':' && host[n] != '/') ++n;
  memcpy(out, host, n);
  out[n] = '\0';
}
