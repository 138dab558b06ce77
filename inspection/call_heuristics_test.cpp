#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "context/call_view.h"
#include "inspection/call_heuristics.h"
#include "vrn.h"

namespace {

// A parameter as the host records it: a value and its recorded length.
struct Param {
  std::string value;
  int len = -1;  // -1: the value's own length
};

void set_params(const std::vector<Param>& params) {
  vrn_free_func_params_new();
  for (const Param& p : params) {
    uint64_t len = p.len < 0 ? p.value.size() : static_cast<uint64_t>(p.len);
    ASSERT_EQ(vrn_add_func_param_new(p.value.c_str(), len), 0);
  }
}

TEST(MailHeuristic, NamesAndPorts) {
  struct Case {
    const char* func;
    std::vector<Param> params;
    int answer;
  } cases[] = {
      {"mail", {}, 1},
      {"Mail", {}, 0},
      {nullptr, {{"x"}, {"25"}}, 0},
      {"fsockopen", {{"ssl://smtp.example.com"}, {"465"}}, 1},
      {"fsockopen", {{"ssl://smtp.example.com"}, {"443"}}, 0},
      {"pfsockopen", {{"smtp.example.com"}, {"587"}}, 1},
      {"fsockopen", {{"h"}, {"2525"}}, 0},
      // The port argument as PHP converts it to an int.
      {"fsockopen", {{"h"}, {"2.5e1"}}, 1},
      {"fsockopen", {{"h"}, {"25.9"}}, 1},    // a float goes toward zero
      {"fsockopen", {{"h"}, {".25e2"}}, 1},
      {"fsockopen", {{"h"}, {" 25 \n"}}, 1},  // white space around it
      {"fsockopen", {{"h"}, {"25abc"}}, 1},   // begins with a number: PHP warns and calls
      {"fsockopen", {{"h"}, {"+25"}}, 1},
      {"fsockopen", {{"h"}, {"0025"}}, 1},
      {"fsockopen", {{"h"}, {"port"}}, 0},    // not a number: PHP refuses the call
      {"fsockopen", {{"h"}, {"1e100"}}, 0},   // outside the int range: refused too
      {"fsockopen", {{"h"}, {"0x19"}}, 0},    // "0" followed by text
      // The socket layer keeps the port modulo 65536.
      {"fsockopen", {{"h"}, {"65561"}}, 1},
      {"fsockopen", {{"h"}, {"4294967321"}}, 1},
      {"fsockopen", {{"h"}, {"65616"}}, 0},   // 80
      // No port argument, a recorded empty one, or one of 0 or below: the
      // host argument is the address as it stands.
      {"fsockopen", {{"smtp.example.com:25"}}, 1},
      {"fsockopen", {{"h:25"}, {"-1"}}, 1},
      {"fsockopen", {{"h:25"}, {"0"}}, 1},
      {"fsockopen", {{"h:25"}, {"25", 0}}, 1},
      {"fsockopen", {{"tcp://[::1]:587"}}, 1},
      {"fsockopen", {{"h"}, {"-25"}}, 0},
      {"fsockopen", {{"h:25"}, {"80"}}, 0},   // the port argument wins
      {"fsockopen", {{"h:80"}}, 0},
      {"fsockopen", {}, 0},
      // stream_socket_client's address.
      {"stream_socket_client", {{"smtp.example.com:587"}}, 1},
      {"stream_socket_client", {{"tcp://h:25"}}, 1},
      {"stream_socket_client", {{"ssl://h:465"}}, 1},
      {"stream_socket_client", {{"tls://h:587"}}, 1},
      {"stream_socket_client", {{"udp://h:25"}}, 1},
      {"stream_socket_client", {{"tlsv1.2://h:25"}}, 1},
      {"stream_socket_client", {{"[::1]:25"}}, 1},
      {"stream_socket_client", {{"tcp://[2001:db8::25]:25"}}, 1},
      {"stream_socket_client", {{"127.0.0.1:65561"}}, 1},
      {"stream_socket_client", {{"h:-65511"}}, 1},  // strtol into an int, then 16 bits
      {"stream_socket_client", {{"h: 25"}}, 1},
      {"stream_socket_client", {{":25"}}, 1},
      {"stream_socket_client", {{std::string(1000, 'h') + ":25"}}, 1},  // not cut at 255
      {"stream_socket_client", {{"tcp://h:80"}}, 0},
      {"stream_socket_client", {{"h:2525"}}, 0},
      {"stream_socket_client", {{"smtp.example.com"}}, 0},
      {"stream_socket_client", {{"tcp://h"}}, 0},
      {"stream_socket_client", {{"h:"}}, 0},
      {"stream_socket_client", {{"h:smtp"}}, 0},
      {"stream_socket_client", {{"[::25]"}}, 0},    // no port after the brackets
      {"stream_socket_client", {{"[::1]25"}}, 0},
      {"stream_socket_client", {{"[::1:25"}}, 0},   // brackets never closed
      {"stream_socket_client", {{"unix:///run/x:25"}}, 0},  // a local socket
      {"stream_socket_client", {{"h:25", 0}}, 0},
      {"stream_socket_client", {}, 0},
      // socket_connect's third argument.
      {"socket_connect", {{"#socket"}, {"10.0.0.1"}, {"25"}}, 1},
      {"socket_connect", {{"#socket"}, {"10.0.0.1"}, {"2.5e1"}}, 1},
      {"socket_connect", {{"#socket"}, {"10.0.0.1"}, {"65561"}}, 1},
      {"socket_connect", {{"#socket"}, {"10.0.0.1"}}, 0},
      {"socket_connect", {{"#socket"}, {"10.0.0.1"}, {"80"}}, 0},
      {"socket_connect", {{"#socket"}, {"10.0.0.1"}, {"port"}}, 0},
      {"socket_connect", {{"#socket"}, {"10.0.0.1"}, {"25", 0}}, 0},
      {"fsockopenx", {{"h"}, {"25"}}, 0},
      {"curl_exec", {{"h"}, {"25"}, {"25"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.func ? c.func : "(null)") + " with " +
                 std::to_string(c.params.size()) + " parameters" +
                 (c.params.empty() ? "" : ", first " + c.params[0].value.substr(0, 20)));
    set_params(c.params);
    EXPECT_EQ(vrn_check_mail_heuristic(c.func), c.answer);
  }
  vrn_free_func_params_new();
}

// Port 25 alone, read as the mail heuristic reads ports: every spelling that
// reaches 25 counts; the submission ports, mail() and other ports do not.
TEST(SmtpPortHeuristic, PortTwentyFiveOnly) {
  struct Case {
    const char* func;
    std::vector<Param> params;
    int answer;
  } cases[] = {
      {"fsockopen", {{"mx.example.org"}, {"25"}}, 1},
      {"fsockopen", {{"h:25"}, {"-1"}}, 1},
      {"fsockopen", {{"h:25"}}, 1},
      {"pfsockopen", {{"[2001:db8::25]:25"}, {"-1"}}, 1},
      {"fsockopen", {{"h"}, {"65561"}}, 1},
      {"fsockopen", {{"h"}, {"2.5e1"}}, 1},
      {"socket_connect", {{"#socket"}, {"h"}, {"65561"}}, 1},
      {"stream_socket_client", {{"tcp://h:65561"}}, 1},
      {"stream_socket_client", {{"tcp://h:0025"}}, 1},
      {"stream_socket_client", {{"tcp://h:25/"}}, 1},
      {"stream_socket_client", {{"ssl://h:25"}}, 1},
      {"stream_socket_client", {{"tls://h:25"}}, 1},
      {"stream_socket_client", {{"[::1]:25"}}, 1},  // which host is the rules' part
      {"mail", {}, 0},
      {"fsockopen", {{"h"}, {"465"}}, 0},
      {"stream_socket_client", {{"tls://h:587"}}, 0},
      {"socket_connect", {{"#socket"}, {"h"}, {"2525"}}, 0},
      {"stream_socket_client", {{"unix:///run/x:25"}}, 0},
      {"fsockopen", {{"h:25"}, {"80"}}, 0},
      {nullptr, {{"h"}, {"25"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.func ? c.func : "(null)") + " " + (c.params.empty() ? "" : c.params[0].value));
    set_params(c.params);
    EXPECT_EQ(vrn::smtp_port_heuristic(vrn::context::view_of_call(), c.func), c.answer);
  }
  vrn_free_func_params_new();
}

TEST(ExtractDomainName, CuttingRules) {
  struct Case {
    std::string url;
    std::string host;
  } cases[] = {
      {"https://www.Example.COM:8080/path/x.php", "Example.COM"},
      {"http://user@example.com/path", "user@example.com"},
      {"www.example.com/path", "example.com"},
      {"WWW.example.com/path", "WWW.example.com"},  // only a lower-case www. is skipped
      {"http://ab", "ab"},
      {"http://abc", "abc"},
      {"http://abcd", "abcd"},
      {"http://www.", ""},  // four characters after the scheme, all of them skipped
      {"http://www.a", "a"},
      {"abc", "abc"},
      {"a:b", "a:b"},  // three characters are copied whole
      {"", ""},
      {"example.com", "example.com"},
      {"example.com:25", "example.com"},
      {"ftp://host/a://b", "host"},  // the first "://"
      {"/var/www/x.php", ""},
      {"://", "://"},
      {"://abcd", "abcd"},
      {std::string(300, 'h'), std::string(255, 'h')},
      {"http://www." + std::string(300, 'h') + "/x", std::string(255, 'h')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    char out[256];
    memset(out, 'X', sizeof out);
    vrn_extract_domain_name(c.url.c_str(), out);
    ASSERT_NE(memchr(out, '\0', sizeof out), nullptr);
    EXPECT_EQ(std::string(out), c.host);
  }
  char out[256] = "old";
  vrn_extract_domain_name(nullptr, out);
  EXPECT_STREQ(out, "");
  vrn_extract_domain_name("http://x.org", nullptr);  // no buffer: nothing written
}

}  // namespace
