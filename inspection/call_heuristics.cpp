// Call heuristics: does an intercepted call send mail or connect to a mail
// port (or to port 25 alone), and which host does a URL-like parameter name. Both read only the
// parameter table of the current call and allocate nothing.
//
// The mail port is the one PHP really connects to: the address and port
// arguments are read as PHP converts them and its socket layer parses them
// (transport prefix, bracketed IPv6, "host:port" in the host argument, the
// port taken modulo 65536), not as the first digits after the first ":".
#include "inspection/call_heuristics.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "vrn.h"

namespace {

using vrn::context::CallView;

constexpr size_t kDomainMax = 255;    // characters of a host name kept

// Whether the call has a parameter i of at least one byte.
bool has_param(const CallView& call, int i) { return call.count > i && call.param(i).len > 0; }
// Parameter i as a text (the view keeps a zero byte after each value).
const char* param_value(const CallView& call, int i) { return call.param(i).ptr; }

// Port 25 takes mail from other mail servers: delivery straight to a
// recipient's mail exchanger. 465 and 587 are the submission ports of relays.
constexpr int kSmtpPort = 25;
bool is_mail_port(uint16_t port) { return port == kSmtpPort || port == 465 || port == 587; }

bool is_php_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The integer PHP passes for an int parameter given as this text (as PHP
// converts a string argument outside strict mode): white space around it is
// allowed; an integer text is taken as it is; a float text ("2.5e1",
// "25.0", ".5e2") is taken toward zero; a text that only begins with a
// number counts as that number (PHP warns and calls on). False where PHP
// refuses the call instead: no number at the start, or a value outside the
// 64-bit range (an integer text too long is read as a float, as PHP does).
bool php_int_argument(const char* text, int64_t* out) {
  const char* p = text;
  while (is_php_space(*p)) ++p;
  const char* q = p;
  if (*q == '+' || *q == '-') ++q;
  bool digits = false, is_float = false;
  while (is_digit(*q)) ++q, digits = true;
  if (*q == '.' ) {
    const char* f = q + 1;
    while (is_digit(*f)) ++f;
    if (digits || f > q + 1) {
      digits = true;
      is_float = true;
      q = f;
    }
  }
  if (!digits) return false;
  if (*q == 'e' || *q == 'E') {
    const char* e = q + 1;
    if (*e == '+' || *e == '-') ++e;
    if (is_digit(*e)) is_float = true;
  }
  if (!is_float) {
    errno = 0;
    long long v = strtoll(p, nullptr, 10);
    if (errno != ERANGE) {
      *out = v;
      return true;
    }
  }
  // The text is a well-formed decimal number, so strtod reads exactly it.
  double d = strtod(p, nullptr);
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

// The port an int value becomes at the socket layer: the 16-bit network
// port of the C int it is stored in, that is the value modulo 65536.
uint16_t socket_port(int64_t value) { return static_cast<uint16_t>(static_cast<int>(value)); }

// The port PHP's socket layer connects to for an address text, or -1 when
// it names none. The text is "[transport://]host:port": a transport name
// (letters, digits, "+", "-", ".", two or more, then "://"; tcp, udp, ssl,
// tls and their versions) is skipped, and the local-socket transports unix
// and udg name no port. The port follows "]:" after a bracketed IPv6
// address, otherwise the last ":", and is read with strtol (leading white
// space and a sign allowed; no digits give 0) into a C int, as the socket
// layer reads it. Where PHP would refuse the address (text after the port,
// more than one ":" outside brackets) the port read here is still the one
// it names, so the answer errs toward a mail port, never away from it.
int address_port(const char* address) {
  const char* p = address;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
  if (p - address > 1 && strncmp(p, "://", 3) == 0) {
    size_t n = static_cast<size_t>(p - address);
    if ((n == 4 && strncasecmp(address, "unix", 4) == 0) || (n == 3 && strncasecmp(address, "udg", 3) == 0))
      return -1;
    address = p + 3;
  }
  const char* port_text;
  if (address[0] == '[') {
    const char* close = strchr(address, ']');
    if (close == nullptr || close[1] != ':') return -1;
    port_text = close + 2;
  } else {
    const char* colon = strrchr(address, ':');
    if (colon == nullptr) return -1;
    port_text = colon + 1;
  }
  return socket_port(strtol(port_text, nullptr, 10));
}

// fsockopen(host, port = -1): a port argument above 0 is joined to the host
// as "host:port"; otherwise (absent, recorded empty, -1, 0) the host text
// is the address as it stands, so "h:25" alone connects to 25. A port text
// PHP cannot convert makes the call fail (-1).
int fsockopen_port(const CallView& call) {
  if (!has_param(call, 0)) return -1;
  int64_t port = 0;
  if (has_param(call, 1) && !php_int_argument(param_value(call, 1), &port)) return -1;
  if (port > 0) return socket_port(port);
  return address_port(param_value(call, 0));
}

// The port a connecting call reaches, or -1 when the call is not one of the
// connecting functions or names no port.
int connection_port(const CallView& call, const char* func_name) {
  if (strcmp(func_name, "fsockopen") == 0 || strcmp(func_name, "pfsockopen") == 0) return fsockopen_port(call);
  if (strcmp(func_name, "stream_socket_client") == 0) {
    return has_param(call, 0) ? address_port(param_value(call, 0)) : -1;
  }
  if (strcmp(func_name, "socket_connect") == 0) {
    // socket_connect(socket, address, port): the port argument goes to the
    // socket address as a 16-bit port.
    int64_t port;
    return has_param(call, 2) && php_int_argument(param_value(call, 2), &port) ? socket_port(port) : -1;
  }
  return -1;
}

}  // namespace

int vrn::mail_heuristic(const CallView& call, const char* func_name) {
  if (func_name == nullptr) return 0;
  if (strcmp(func_name, "mail") == 0) return 1;
  int port = connection_port(call, func_name);
  return port >= 0 && is_mail_port(static_cast<uint16_t>(port)) ? 1 : 0;
}

int vrn::smtp_port_heuristic(const CallView& call, const char* func_name) {
  if (func_name == nullptr) return 0;
  return connection_port(call, func_name) == kSmtpPort ? 1 : 0;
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
