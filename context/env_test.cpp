/*
 * Checks the exported server-variable functions: membership in the name set, the CRC-8, the
 * checked environment read, and the list filled from the environment vector or from an
 * environ-format file. Cases that change the environment do so through run_in_child, where the
 * list is printed between markers and parsed back by the parent. The file case fills the
 * process-wide list directly and reads its nodes with server_values. The last case also starts
 * this test program anew, because /proc/self/environ shows the environment a program was started
 * with.
 */
#include "context/env.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vrn.h"

extern char** environ;

namespace {

// A second copy of the set, since the one in env.cpp has internal linkage. A name added there must
// be added here too, or the tests never try it.
const char* const kMembers[] = {
    "HTTP_HOST",        "SERVER_NAME",         "SERVER_PORT",         "REMOTE_ADDR",
    "REQUEST_SCHEME",   "REQUEST_METHOD",      "REQUEST_URI",         "QUERY_STRING",
    "SCRIPT_URI",       "SCRIPT_NAME",         "SCRIPT_FILENAME",     "PHPE_REQUEST_URI",
    "PHPE_REQUEST_METHOD", "PHPE_REQUEST_SCHEME", "PHPE_SCRIPT_URI",  "PHPE_DOCUMENT_ROOT",
    "PHPE_SERVER_NAME", "HTTP_REPEATER_HASH",  "HTTP_TEST_SUITE",     "HTTP_JENKINS_JOB",
    "DOCUMENT_ROOT",
};

// Call this only after a fill. The limit check holds because a fill passes each entry's own length
// as the maximum; "stale" added with 10 would record a limit of 10 against a length of 5 and fail.
std::vector<std::string> server_values() {
  std::vector<std::string> out;
  const func_param_list* l = vrn_get_global_server();
  int pos = 1;
  for (const func_param_node* n = l->head; n != nullptr; n = n->next, ++pos) {
    EXPECT_EQ(n->position, pos);
    EXPECT_EQ(n->extra, nullptr);
    // The cut length is the entry's own length, capped at 1024.
    EXPECT_EQ(n->limit, static_cast<int>(strlen(n->value)));
    out.push_back(n->value);
  }
  EXPECT_EQ(l->count, static_cast<int>(out.size()));
  return out;
}

TEST(SavedNames, EveryMemberAndNoNearMiss) {
  for (const char* m : kMembers) {
    std::string name = m;
    const char* hit = vrn_env_filter_check(name.data(), static_cast<uint32_t>(name.size()));
    ASSERT_NE(hit, nullptr) << m;
    EXPECT_STREQ(hit, m);
    EXPECT_NE(hit, name.data());  // the set's own text
    EXPECT_EQ(vrn_env_filter_check(name.data(), static_cast<uint32_t>(name.size()) - 1), nullptr) << m;
    // Every one-byte change, a lower-case form, one byte more or less.
    for (size_t i = 0; i < name.size(); ++i) {
      // 'A', 'E', 'S' and '_' have weights of their own, so a changed name can still reach a slot
      // inside the table and must fail the byte comparison. The other three weigh 37: 'x' as the
      // second byte of HTTP_HOST gives 9 + 37 = 46, past the last slot, 36. '\xE9' is negative
      // where char is signed, so it also tests the unsigned index.
      for (char c : {'A', 'E', 'S', '_', 'x', '\0', '\xE9'}) {
        std::string near = name;
        // Putting the same character back would leave a real member, which is rightly found.
        if (near[i] == c) continue;
        near[i] = c;
        EXPECT_EQ(vrn_env_filter_check(near.data(), static_cast<uint32_t>(near.size())), nullptr) << near;
      }
    }
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    EXPECT_EQ(vrn_env_filter_check(lower.data(), static_cast<uint32_t>(lower.size())), nullptr);
    std::string longer = name + "S";
    EXPECT_EQ(vrn_env_filter_check(longer.data(), static_cast<uint32_t>(longer.size())), nullptr);
    std::string shorter = name.substr(1);
    EXPECT_EQ(vrn_env_filter_check(shorter.data(), static_cast<uint32_t>(shorter.size())), nullptr);
  }
  // Names of other lengths and other variables.
  for (const char* other : {"", "PATH", "HOME", "HTTP_HOSTS", "HTTP_COOKIE", "SERVER_ADDR",
                            "REQUEST_TIME", "SCRIPT_URL", "DOCUMENT_URI", "PHPE_SCRIPT_NAME",
                            "HTTP_USER_AGENT_XXXXXXXXXXXXXXXXXXXXX"})
    EXPECT_EQ(vrn_env_filter_check(other, static_cast<uint32_t>(strlen(other))), nullptr) << other;
  // The length 9 is valid, so only the null test can refuse this call.
  EXPECT_EQ(vrn_env_filter_check(nullptr, 9), nullptr);
  EXPECT_STREQ(vrn_env_filter_check("HTTP_HOST", 9), "HTTP_HOST");
  EXPECT_EQ(vrn_env_filter_check("HTTP_HOST", 8), nullptr);
}

TEST(SavedNames, EntryNameTest) {
  EXPECT_EQ(vrn_need_save_env_variable("SERVER_PORT=80", 14), 1);
  // The length 8 leaves "SERVER_P", with no "=" in reach and shorter than the shortest member, 9.
  EXPECT_EQ(vrn_need_save_env_variable("SERVER_PORT=80", 8), 0);
  EXPECT_EQ(vrn_need_save_env_variable("SERVER_PORT=80", 11), 1);  // no "=" within len: len is the name
  EXPECT_EQ(vrn_need_save_env_variable("QUERY_STRING", 12), 1);
  EXPECT_EQ(vrn_need_save_env_variable("PATH=/bin", 9), 0);
  EXPECT_EQ(vrn_need_save_env_variable("http_host=x", 11), 0);
  EXPECT_EQ(vrn_need_save_env_variable("HTTP_HOSTS=x", 12), 0);
  EXPECT_EQ(vrn_need_save_env_variable(nullptr, 5), 0);
  EXPECT_EQ(vrn_need_save_env_variable("HTTP_HOST=x", -1), 0);
}

TEST(Crc8, Values) {
  EXPECT_EQ(vrn_env_gencrc(""), 0xFF);
  EXPECT_EQ(vrn_env_gencrc("123456789"), 0xF7);
  EXPECT_EQ(vrn_env_gencrc("abc"), 0xE2);
  // Bitwise reference over a longer text with high bytes.
  std::string t;
  // The values run from 1 to 255 and then start again at 1; a zero would end the C text early and
  // the two results would cover different bytes.
  for (int i = 1; i < 300; ++i) t += static_cast<char>(i % 255 + 1);
  uint8_t r = 0xFF;
  for (unsigned char c : t) {
    r ^= c;
    for (int b = 0; b < 8; ++b) r = (r & 0x80) ? static_cast<uint8_t>((r << 1) ^ 0x31) : static_cast<uint8_t>(r << 1);
  }
  EXPECT_EQ(vrn_env_gencrc(t.c_str()), r);
}

// Runs in a child so that the variables set here do not reach other tests. A null `want` stands
// for a null result; an empty or null name gives null even with a fallback, because the name is
// tested first.
TEST(GetEnv, CheckedValueOrFallback) {
  auto r = vrn_test::run_in_child([] {
    setenv("VRN_T_GOOD", "prod-01_A", 1);
    setenv("VRN_T_SLASH", "a/b", 1);
    setenv("VRN_T_EMPTY", "", 1);
    setenv("VRN_T_SPACE", "a b", 1);
    struct Case {
      const char* name;
      const char* fallback;
      const char* want;
    } cases[] = {
        {"VRN_T_GOOD", "fb", "prod-01_A"}, {"VRN_T_GOOD", nullptr, "prod-01_A"},
        {"VRN_T_SLASH", "fb", "fb"},       {"VRN_T_SLASH", nullptr, nullptr},
        {"VRN_T_EMPTY", "fb", "fb"},       {"VRN_T_SPACE", "fb", "fb"},
        {"VRN_T_UNSET", "fb", "fb"},       {"VRN_T_UNSET", "", nullptr},
        {"", "fb", nullptr},               {nullptr, "fb", nullptr},
    };
    int bad = 0;
    for (const Case& c : cases) {
      char* got = vrn_getenv(c.name, c.fallback);
      // The result must be a copy even when it equals the fallback, since the caller frees it.
      bool ok = c.want ? (got && strcmp(got, c.want) == 0 && got != c.fallback) : got == nullptr;
      if (!ok) {
        printf("%s/%s gave %s\n", c.name ? c.name : "null", c.fallback ? c.fallback : "null", got ? got : "null");
        ++bad;
      }
      free(got);
    }
    return bad;
  });
  EXPECT_EQ(r.exit_status, 0) << r.out;
}

// Prints the server-variable list one value per line between markers; a node
// whose position, cut length or extra text is wrong, or a count that does
// not match the nodes, shows up as a "BAD" line.
void print_server_list() {
  printf("<<<\n");
  const func_param_list* l = vrn_get_global_server();
  int pos = 0;
  for (const func_param_node* n = l->head; n; n = n->next) {
    ++pos;
    if (n->position != pos || n->extra != nullptr || n->limit != static_cast<int>(strlen(n->value)))
      printf("BAD node %d: position %d limit %d\n", pos, n->position, n->limit);
    printf("%s\n", n->value);
  }
  if (l->count != pos) printf("BAD count %d for %d nodes\n", l->count, pos);
  printf(">>>\n");
}

// Reads only the first marked block, so a caller with several lists cuts the text after each end
// marker. "(no list)" keeps missing markers apart from an empty list, and a "BAD" line becomes an
// entry that spoils the comparison. Values must hold no line break, or one would come back as two.
std::vector<std::string> parse_server_list(const std::string& out) {
  std::vector<std::string> lines;
  size_t b = out.find("<<<\n"), e = out.find(">>>\n");
  if (b == std::string::npos || e == std::string::npos) return {"(no list)"};
  std::string body = out.substr(b + 4, e - b - 4);
  size_t p = 0;
  while (p < body.size()) {
    size_t nl = body.find('\n', p);
    lines.push_back(body.substr(p, nl - p));
    p = nl + 1;
  }
  return lines;
}

TEST(ServerVariables, FromTheEnvironmentVector) {
  auto r = vrn_test::run_in_child([] {
    clearenv();
    setenv("HTTP_HOST", "example.org", 1);
    setenv("PATH", "/bin", 1);
    setenv("REQUEST_URI", "/index.php?a=b=c", 1);
    setenv("http_host", "lower", 1);
    setenv("HTTP_HOSTS", "plural", 1);
    setenv("SCRIPT_URI", std::string(2000, 'u').c_str(), 1);
    vrn_init_global_server();
    vrn_init_global_server();  // a refill replaces, it does not add
    print_server_list();
    return 0;
  });
  ASSERT_EQ(r.exit_status, 0);
  // The order is that of the setenv calls, as the list follows the vector. "SCRIPT_URI=" takes 11
  // of the 1024 bytes kept, which leaves 1013 of the 2000 u.
  std::vector<std::string> want = {"HTTP_HOST=example.org", "REQUEST_URI=/index.php?a=b=c",
                                   ("SCRIPT_URI=" + std::string(2000, 'u')).substr(0, 1024)};
  EXPECT_EQ(parse_server_list(r.out), want);
}

TEST(ServerVariables, EntryWithoutValueAndEmptying) {
  auto r = vrn_test::run_in_child([] {
    // Static, because environ still points at these texts after the lambda returns. Setting the
    // vector by hand allows an entry without "=", which setenv cannot make.
    static char e1[] = "QUERY_STRING";
    static char e2[] = "HOME=/root";
    static char e3[] = "DOCUMENT_ROOT=/srv";
    static char* env[] = {e1, e2, e3, nullptr};
    environ = env;
    vrn_init_global_server();
    print_server_list();
    // A direct add skips the name set, and the maximum of 3 cuts the text to "add".
    vrn_add_value_to_global_server("added", 3);
    print_server_list();
    vrn_clean_global_server();
    print_server_list();
    // The count becomes the exit status, so the parent's status check also proves that the list
    // was emptied.
    return vrn_get_global_server()->count;
  });
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(parse_server_list(r.out), (std::vector<std::string>{"QUERY_STRING", "DOCUMENT_ROOT=/srv"}));
  std::string second = r.out.substr(r.out.find(">>>\n") + 4);
  EXPECT_EQ(parse_server_list(second), (std::vector<std::string>{"QUERY_STRING", "DOCUMENT_ROOT=/srv", "add"}));
  std::string third = second.substr(second.find(">>>\n") + 4);
  EXPECT_EQ(parse_server_list(third), std::vector<std::string>{});
}

TEST(ServerVariables, FromAnEnvironFile) {
  vrn_test::TempDir dir;
  std::string data;
  data += std::string("PATH=/bin") + '\0';
  data += std::string("PAD=") + std::string(5000, 'p') + '\0';  // more than one 4096-byte read
  data += std::string("HTTP_HOST=h.example") + '\0';
  data += '\0';  // an empty entry
  data += std::string("SERVER_NAME") + '\0';
  data += std::string("PAD2=") + std::string(9000, 'q') + '\0';
  data += std::string("SCRIPT_NAME=") + std::string(3000, 's') + '\0';
  data += "REMOTE_ADDR=10.0.0.1";  // the last entry is not ended by a zero byte
  std::string path = dir.file("environ");
  // The data is 17087 bytes long, so the reader asks for 4096, 4096 and 8192 bytes, doubling its
  // buffer after each, and stops when the fourth read returns 703.
  vrn_test::write_file(path, data);

  // Left in the list on purpose: the fill has to remove it before adding its own entries.
  vrn_add_value_to_global_server("stale", 10);
  vrn::context::fill_global_server_from_file(path.c_str());
  std::vector<std::string> want = {"HTTP_HOST=h.example", "SERVER_NAME",
                                   ("SCRIPT_NAME=" + std::string(3000, 's')).substr(0, 1024),
                                   "REMOTE_ADDR=10.0.0.1"};
  EXPECT_EQ(server_values(), want);

  // Sizes around the read size: exactly 4096 and 8192 bytes.
  for (size_t size : {size_t{4096}, size_t{8192}, size_t{4095}}) {
    std::string d = std::string("HTTP_HOST=x") + '\0';
    // Pads the file to exactly `size`: 12 bytes are already there, "PAD=" and its zero byte take
    // 5, and the last entry takes 13. For 4096 that makes 4066 p.
    d += "PAD=" + std::string(size - d.size() - 5 - 13, 'p') + '\0';
    d += "SERVER_PORT=1";
    ASSERT_EQ(d.size(), size);
    vrn_test::write_file(path, d);
    // At 4096 and 8192 the last full read gives no sign of the end, so one more read must return 0
    // bytes; at 4095 the first read is already short.
    vrn::context::fill_global_server_from_file(path.c_str());
    EXPECT_EQ(server_values(), (std::vector<std::string>{"HTTP_HOST=x", "SERVER_PORT=1"})) << size;
  }

  // The list is emptied before the file is opened, so a failed open leaves none of the earlier
  // entries.
  vrn::context::fill_global_server_from_file(dir.file("missing").c_str());
  EXPECT_EQ(vrn_get_global_server()->count, 0);
  EXPECT_EQ(vrn_get_global_server()->head, nullptr);
  vrn_test::write_file(path, "");
  vrn::context::fill_global_server_from_file(path.c_str());
  EXPECT_EQ(vrn_get_global_server()->count, 0);
}

// Run only as the child program of the test below: reads the environment
// from /proc/self/environ after dropping the environment vector.
TEST(ServerVariablesChild, DISABLED_FromProcEnviron) {
  clearenv();
  // The file is read only when the vector is null; an empty but present vector would give an empty
  // list instead.
  ASSERT_EQ(environ, nullptr);
  vrn_init_global_server();
  print_server_list();
}

TEST(ServerVariables, FallsBackToProcSelfEnviron) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminator, which is why one byte of the buffer was held back.
  self[n] = '\0';
  std::string exe = self;
  // The variables must be set before the program starts, as later setenv calls do not show in its
  // /proc/self/environ. This outer child keeps them out of the test process.
  auto r = vrn_test::run_in_child([&] {
    clearenv();
    setenv("HTTP_HOST", "proc.example", 1);
    setenv("PAD", std::string(6000, 'p').c_str(), 1);  // the file needs several reads
    setenv("PATH", "/bin", 1);
    setenv("REQUEST_METHOD", "POST", 1);
    auto rr = vrn_test::run_program({exe, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=ServerVariablesChild.DISABLED_FromProcEnviron"});
    // Passes the inner program's output on to the parent; the test runner's own lines lie outside
    // the markers and are ignored by the parser.
    fputs(rr.out.c_str(), stdout);
    return rr.exit_status;
  });
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(parse_server_list(r.out), (std::vector<std::string>{"HTTP_HOST=proc.example", "REQUEST_METHOD=POST"}));
}

}  // namespace
