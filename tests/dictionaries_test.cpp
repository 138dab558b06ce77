// End to end: the host's dictionary accessors, the diagnostic listings and
// the parameter check over a rules copy built by the builder and loaded
// from a region dump and from a mapped dump.
#include <gtest/gtest.h>

#include <string>

#include "builder/pd_writer.h"
#include "rules_copy_fixture.h"

namespace {

using namespace vrn::builder;
using vrn_test::CopyForm;

// Iteration order of the maps below (ascending bucket, newest node first in
// a bucket): func_dict with 4 buckets gives mail, system (bucket 0), exec
// (2), fopen (3); letter_names gives e, x, s, f (buckets 0 to 3).
RulesSpec dictionary_spec() {
  RulesSpec s;
  s.func_dict = {{"fopen", {'f', 'd', '@'}},
                 {"system", {'s', 'y', 'P'}},
                 {"exec", {'s', 'z', '0'}},
                 {"mail", {'m', 'q', '1'}}};
  s.letter_names = {{'s', "shell"}, {'f', "file"}, {'x', "exec"}, {'e', "extra"}};
  s.chains = {{1, "files", 1, {}}, {2, "net", 0, {}}, {0xFFFFFFFFu, "all", 5, {}}};
  return s;
}

class Dictionaries : public vrn_test::RulesCopyTest {};

TEST_P(Dictionaries, HookedFunctionsAndEval) {
  load(dictionary_spec());
  char out[4] = {'.', '.', '.', '#'};
  EXPECT_EQ(vrn_is_function_hooked("system", out), out);
  EXPECT_EQ(std::string(out, 4), "syP#");  // three bytes, no terminator
  char untouched[4] = {'.', '.', '.', '#'};
  EXPECT_EQ(vrn_is_function_hooked("System", untouched), nullptr);
  EXPECT_EQ(vrn_is_function_hooked("", untouched), nullptr);
  EXPECT_EQ(std::string(untouched, 4), "...#");
  EXPECT_EQ(vrn_get_params_flags(out), 32);
  EXPECT_EQ(vrn_is_eval_in_func_list(), 0);
  EXPECT_EQ(vrn_get_global_data(), vrn::global_copy::root());
  ASSERT_NE(vrn_get_global_data(), nullptr);

  vrn_free_global_copy();
  RulesSpec with_eval = dictionary_spec();
  with_eval.func_dict.push_back({"eval", {'e', 'e', '0'}});
  load(with_eval);
  EXPECT_EQ(vrn_is_eval_in_func_list(), 1);
  EXPECT_NE(vrn_is_function_hooked("eval", out), nullptr);

  // Nothing loaded: no dictionary, so no function is hooked, and "eval"
  // counts as present.
  vrn_free_global_copy();
  EXPECT_EQ(vrn_get_global_data(), nullptr);
  EXPECT_EQ(vrn_is_function_hooked("system", untouched), nullptr);
  EXPECT_EQ(vrn_is_eval_in_func_list(), 1);
}

TEST(DescriptorOperations, ParamsFlagsAndAnyop) {
  struct {
    char flags;
    int expected;
  } flags[] = {{'0', 0}, {'P', 32}, {'9', 9}, {' ', -16}, {'\xFF', -49}, {'\0', -48}};
  for (auto c : flags) {
    const char d[3] = {'f', 'x', c.flags};
    EXPECT_EQ(vrn_get_params_flags(d), c.expected) << int(c.flags);
  }
  EXPECT_EQ(vrn_get_params_flags(nullptr), 0);
  struct {
    int a, b;
    uint32_t expected;
  } anyop[] = {{511, 2, 0x02FF0001u}, {0, 0, 1u}, {-1, -1, 0xFFFF0001u}, {0x1234, 0x100, 0x00340001u}};
  for (auto c : anyop) EXPECT_EQ(vrn_make_anyop_old(c.a, c.b), c.expected) << c.a << " " << c.b;
}

// Standard output of `print` in a child process.
std::string listing(void (*print)()) {
  auto r = vrn_test::run_in_child([print] {
    print();
    return 0;
  });
  EXPECT_EQ(r.exit_status, 0);
  return r.out;
}

TEST_P(Dictionaries, Listings) {
  load(dictionary_spec());
  // Every function with its letter, then the names of letter_names that are
  // not functions themselves ("exec" is).
  EXPECT_EQ(listing(vrn_print_func_dict_letter),
            "m\tmail\ns\tsystem\ns\texec\nf\tfopen\n"
            "e\textra\ns\tshell\nf\tfile\n");
  // One line per letter: its name, or the first function met when the
  // letter has none.
  EXPECT_EQ(listing(vrn_print_func_dict), "m\tmail\ns\tshell\nf\tfile\n");
  // Only chains checked for every chain number; the id as a signed int.
  EXPECT_EQ(listing(vrn_print_groups_dict), "1\tfiles\n-1\tall\n");

  vrn_free_global_copy();
  EXPECT_EQ(listing(vrn_print_func_dict_letter), "");
  EXPECT_EQ(listing(vrn_print_func_dict), "");
  EXPECT_EQ(listing(vrn_print_groups_dict), "");
}

RulesSpec param_check_spec() {
  RulesSpec s;
  s.param_patterns = {{Pattern{"evil"}, 0},
                      {Pattern{"rce", 0, true}, 1},
                      {Pattern{"ab\\x00{3}$"}, 0},
                      {Pattern{"a{1023}Z$"}, 0},
                      {Pattern{"q{1023}$"}, 0},
                      {Pattern{"[#!]"}, 0}};
  s.domain_map = {"bad.example", "evil.test", "a.io"};
  return s;
}

TEST_P(Dictionaries, ParamCheck) {
  load(param_check_spec());
  const std::string full = std::string(1023, 'a') + "Z";   // the table's full length
  const std::string longer = std::string(1030, 'q');       // judged whole, not as the table's 1023
  struct Case {
    std::vector<std::string> params;
    int flags;
    char letter, marked;
    bool log_mode;
  } cases[] = {
      {{"evil()"}, 0, 'e', 'e', false},
      {{"evil()"}, 0x4, 'e', 'E', false},
      {{"rce"}, 0x4, 'r', 'R', true},
      {{"xevil"}, 0x4, 'e', 'e', false},       // anchored
      {{"e", "evil"}, 0x4, 'e', 'E', false},
      {{"#"}, 0x4, 'e', 'e', false},           // 1 character: never run
      {{"#x"}, 0x4, 'e', 'E', false},
      {{std::string("ab\0\0\0", 5)}, 0x4, 'e', 'E', false},  // zero bytes kept
      {{full}, 0x4, 'f', 'F', false},
      {{longer}, 0x4, 'q', 'q', false},
      {{std::string(1023, 'q')}, 0x4, 'q', 'Q', false},
      {{"evil()"}, 0x2, 'e', 'e', false},      // patterns not asked for
      {{"http://www.bad.example/x"}, 0x2, 'd', 'D', false},
      {{"ftp://evil.test:21"}, 0x2, 'd', 'D', false},
      {{"a.io"}, 0x2, 'd', 'd', false},        // 4 characters: never looked up
      {{"a.io/"}, 0x2, 'd', 'D', false},
      {{"http://good.example/"}, 0x2, 'd', 'd', false},
      {{"rce", "http://bad.example"}, 0x6, 'x', 'X', true},
      {{"http://bad.example", "rce"}, 0x6, 'x', 'X', true},  // patterns first
      {{"rce"}, 0x2, 'r', 'r', false},
      {{"evil()"}, 0x4, 'E', 'E', false},      // already upper case
      {{"evil()"}, 0x4, '#', '#', false},      // not a letter
      {{}, 0x6, 'e', 'e', false},
  };
  for (const auto& c : cases) {
    vrn_reset_logger_rce();
    set_params(c.params);
    char letter = c.letter;
    vrn_param_check(&letter, 0, c.flags);
    std::string what = ::testing::PrintToString(c.params).substr(0, 80) + " flags " +
                       std::to_string(c.flags);
    EXPECT_EQ(letter, c.marked) << what;
    EXPECT_EQ(vrn_is_rce_logger_log_mode(), c.log_mode ? 1 : 0) << what;
  }
  // A domain hit leaves a log mode set earlier as it is.
  vrn_set_logger_rce();
  set_params({"http://bad.example"});
  char letter = 'd';
  vrn_param_check(&letter, 0, 0x2);
  EXPECT_EQ(letter, 'D');
  EXPECT_EQ(vrn_is_rce_logger_log_mode(), 1);
  vrn_param_check(nullptr, 0, 0x6);

  // Nothing loaded: nothing found.
  vrn_free_global_copy();
  vrn_reset_logger_rce();
  set_params({"rce", "http://bad.example"});
  letter = 'x';
  vrn_param_check(&letter, 0, 0x6);
  EXPECT_EQ(letter, 'x');
  EXPECT_EQ(vrn_is_rce_logger_log_mode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, Dictionaries,
                         ::testing::Values(CopyForm::region_dump, CopyForm::mapped_dump),
                         vrn_test::form_name);

// In pd database mode there are no function dictionaries, no listings and
// no parameter patterns.
TEST(DictionariesPdMode, NothingButEval) {
  vrn_test::TempDir dir;
  DataDir data(dir.path());
  ASSERT_EQ(vrn_set_data_directory(dir.path().c_str()), 0);
  ASSERT_TRUE(data.make_lock_file());
  std::string err;
  ASSERT_TRUE(data.install_rules(param_check_spec(), RulesPlace::plain, {}, &err)) << err;
  PdDatabase db;
  db.word_count = 1;
  ASSERT_TRUE(install_pd_database(db, data.path(".rules.v2"), &err)) << err;
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  ASSERT_EQ(vrn_get_database_version(), 1);
  EXPECT_NE(vrn_get_global_data(), nullptr);
  char out[3] = {};
  EXPECT_EQ(vrn_is_function_hooked("eval", out), nullptr);
  EXPECT_EQ(vrn_is_eval_in_func_list(), 1);
  EXPECT_EQ(listing(vrn_print_func_dict_letter), "");
  EXPECT_EQ(listing(vrn_print_func_dict), "");
  EXPECT_EQ(listing(vrn_print_groups_dict), "");
  ASSERT_EQ(vrn_add_func_param_new("rce", 3), 0);
  char letter = 'x';
  vrn_param_check(&letter, 0, 0x6);
  EXPECT_EQ(letter, 'x');
  EXPECT_EQ(vrn_is_rce_logger_log_mode(), 0);
  vrn_free_func_params_new();
  vrn_free_global_copy();
  vrn_set_data_directory(nullptr);
}

}  // namespace
