#include "context/script.h"

#include <gtest/gtest.h>

#include <string>

#include "vrn.h"

namespace {


std::string cleaned(std::string name) {
  vrn_extract_correct_php_script_name(name.data());
  return name.c_str();
}

TEST(ScriptName, Cleaning) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/var/www/a.php(12) : eval()'d code", "/var/www/a.php"},
      {"/srv/x.php(7) : runtime-created function", "/srv/x.php"},
      {"/srv/x.php", "/srv/x.php"},
      {"(12) : x", "(12) "},  // only suffix characters: left as cut at ":"
      {"(12):", "(12)"},
      {"/srv/x.php3:", "/srv/x.php3"},  // digits not preceded by "("
      {"/var/www/a.php : x", "/var/www/a.php "},
      {"/var/www/a.php(3)(4) : x", "/var/www/a.php"},
      {"/srv/a:b/x.php", "/srv/a"},  // the first ":" anywhere cuts
      {":tail", ""},
      {"5:", "5"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleaned(c.in), c.out) << c.in;
  vrn_extract_correct_php_script_name(nullptr);
}

TEST(PreparedBuffer, LimitsFixAndRestore) {
  vrn_clear_prepared_buffer();
  EXPECT_EQ(vrn_add_prepared_buffer_req_data(nullptr), 0);
  EXPECT_EQ(vrn_add_prepared_buffer_dyn_data(nullptr), 0);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(vrn_add_prepared_buffer_req_data(("r" + std::to_string(i)).c_str()), 1);
  EXPECT_EQ(vrn_add_prepared_buffer_req_data("r80"), -1);
  EXPECT_EQ(vrn_prepared_buffer_length(), 80);
  vrn_fix_prepared_buffer();
  EXPECT_EQ(vrn_is_prepared_buffer_fixed(), 80);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(vrn_add_prepared_buffer_dyn_data(("d" + std::to_string(i)).c_str()), 1);
  EXPECT_EQ(vrn_add_prepared_buffer_dyn_data("d20"), -1);
  EXPECT_EQ(vrn_add_prepared_buffer_req_data("late"), -1);
  EXPECT_STREQ(vrn_prepared_buffer_get(99), "d19");
  vrn_restore_buffer_for_dynamic();
  EXPECT_EQ(vrn_prepared_buffer_length(), 80);
  EXPECT_EQ(vrn_prepared_buffer_get(80), nullptr);
  EXPECT_EQ(vrn_prepared_buffer_get(-1), nullptr);
  EXPECT_STREQ(vrn_prepared_buffer_get(79), "r79");
  // A dropped slot is overwritten by the next add, shorter text included.
  ASSERT_EQ(vrn_add_prepared_buffer_dyn_data("x"), 1);
  EXPECT_STREQ(vrn_prepared_buffer_get(80), "x");

  // Long texts keep 4095 characters and stay terminated.
  vrn_clear_prepared_buffer();
  EXPECT_EQ(vrn_is_prepared_buffer_fixed(), 0);
  EXPECT_EQ(vrn_prepared_buffer_length(), 0);
  std::string big(6000, 'b');
  ASSERT_EQ(vrn_add_prepared_buffer_req_data(big.c_str()), 1);
  ASSERT_EQ(vrn_add_prepared_buffer_req_data(big.c_str()), 1);
  EXPECT_EQ(std::string(vrn_prepared_buffer_get(0)), big.substr(0, 4095));
  EXPECT_EQ(vrn_prepared_buffer_get(1) - vrn_prepared_buffer_get(0), 4096);
  vrn_clear_prepared_buffer();
}

TEST(CallQueue, RepeatRule) {
  struct Case {
    uint64_t limit;
    const char* ops;  // a code adds it, '.' is another operation
    const char* want;
  } cases[] = {
      {2, "aa", "a|"},
      {2, "a..a", "a|a|"},
      {2, "a.a", "a|"},
      {2, "aba", "a|b|a|"},
      {0, "aaa", "a|a|a|"},
      {1, "a.a.a", "a|a|a|"},
      {2, "", ""},
  };
  for (const Case& c : cases) {
    vrn_queue_buffer_init(c.limit);
    for (const char* p = c.ops; *p; ++p) {
      if (*p == '.')
        vrn_queue_buffer_anyop();
      else
        vrn_queue_buffer_add(*p);
    }
    EXPECT_STREQ(vrn_queue_buffer_string(), c.want) << c.ops;
    EXPECT_EQ(vrn_queue_buffer_string_len(), strlen(c.want));
  }
  vrn_queue_buffer_init(0);
  vrn_queue_buffer_add('e');
  vrn_queue_buffer_add('f');
  vrn_queue_buffer_add('e');
  vrn_queue_buffer_uppercase_last();
  EXPECT_STREQ(vrn_queue_buffer_string(), "E|f|e|");
  vrn_queue_buffer_init(0);
  vrn_queue_buffer_uppercase_last();  // empty queue: nothing to change
  EXPECT_STREQ(vrn_queue_buffer_string(), "");
}

// The expected queue text for codes added in order (newest first), cut to
// the 512 newest.
std::string expected_queue(const std::string& added) {
  std::string out;
  size_t n = added.size();
  for (size_t k = 0; k < n && k < 512; ++k) {
    out += added[n - 1 - k];
    out += '|';
  }
  return out;
}

TEST(CallQueue, CapAndThousandsOfAdds) {
  vrn_queue_buffer_init(0);
  // Right after the set-up the empty text is the buffer's last byte.
  const char* last_byte = vrn_queue_buffer_string();
  const char* front = last_byte - (4048 - 1);
  std::string added;
  for (int i = 0; i < 512; ++i) {
    char c = (i % 2) ? 'b' : 'a';
    vrn_queue_buffer_add(c);
    added += c;
  }
  EXPECT_EQ(vrn_queue_buffer_string_len(), 1024u);
  EXPECT_EQ(std::string(vrn_queue_buffer_string()), expected_queue(added));
  vrn_queue_buffer_add('z');
  added += 'z';
  EXPECT_EQ(vrn_queue_buffer_string_len(), 1024u);
  std::string q = vrn_queue_buffer_string();
  EXPECT_EQ(q.substr(0, 4), "z|b|");
  EXPECT_EQ(q, expected_queue(added));

  // Many thousands of adds move the text back to the end of its buffer
  // several times; it stays whole, terminated and inside the buffer.
  const char* prev = vrn_queue_buffer_string();
  const char* lowest = prev;
  int moves = 0;
  for (int i = 0; i < 20000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    vrn_queue_buffer_add(c);
    added += c;
    const char* head = vrn_queue_buffer_string();
    uint64_t len = vrn_queue_buffer_string_len();
    ASSERT_EQ(len, 1024u);
    ASSERT_GE(head, front);
    ASSERT_LE(head + len, last_byte);
    ASSERT_EQ(head[len], '\0');
    if (head > prev) {
      ++moves;
      ASSERT_EQ(head + len, last_byte) << i;  // moved back to the end of the buffer
    }
    if (head < lowest) lowest = head;
    prev = head;
    if (i % 997 == 0) {
      ASSERT_EQ(std::string(head), expected_queue(added)) << i;
    }
  }
  EXPECT_EQ(std::string(vrn_queue_buffer_string()), expected_queue(added));
  EXPECT_GE(moves, 5);
  EXPECT_LT(lowest - front, 2);  // the head reached the front before each move
}

}  // namespace
