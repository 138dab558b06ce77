#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "vrn.h"

namespace {

class InternalConfig : public ::testing::Test {
 protected:
  void TearDown() override { vrn_free_internal_config(); }
  void read(const std::string& text) {
    std::string path = dir_.file("config");
    vrn_test::write_file(path, text);
    vrn_read_internal_config(path.c_str());
  }
  static std::string get(const char* key) {
    const char* v = vrn_get_config_key(key);
    return v ? v : "(none)";
  }
  vrn_test::TempDir dir_;
};

TEST_F(InternalConfig, ExampleFile) {
  read("key1 = value one\n\nname=\nkey1=second\nno equals sign here\n");
  EXPECT_EQ(get("key1"), "second");
  EXPECT_EQ(get("name"), "");
  EXPECT_EQ(get("no equals sign here"), "(none)");
  EXPECT_EQ(get(""), "(none)");
  EXPECT_EQ(get("missing"), "(none)");
  EXPECT_EQ(vrn_get_config_key(nullptr), nullptr);
}

TEST_F(InternalConfig, TrimmingAndLineForms) {
  read("  spaced key  =  v  \t\r\n"
       "url=a=b=c\n"
       "#comment=1\n"
       "=empty key\n"
       "last=no newline");
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"spaced key", "v"}, {"url", "a=b=c"},       {"#comment", "1"},
      {"", "empty key"},   {"last", "no newline"}, {"  spaced key  ", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.key), c.want) << c.key;
  // A shorter value after a longer one for the same key is stored anew.
  read("k=a much longer first value\nk=b\n");
  EXPECT_EQ(get("k"), "b");
}

TEST_F(InternalConfig, LongLinesArriveInPieces) {
  // The buffer holds 29999 characters and a terminator: the first piece is
  // "a=" and 29997 x, the second holds the rest of the line.
  std::string first = "a=" + std::string(40000, 'x') + "\n";
  std::string second = "b=" + std::string(29997, 'y') + "c=d\n";
  read(first + second + "z=1\n");
  EXPECT_EQ(get("a"), std::string(29997, 'x'));
  EXPECT_EQ(get("b"), std::string(29997, 'y'));
  EXPECT_EQ(get("c"), "d");  // the rest of the long line is a line of its own
  EXPECT_EQ(get("z"), "1");
}

TEST_F(InternalConfig, MissingFileAfterGoodOneLeavesNothing) {
  read("k=v\n");
  ASSERT_EQ(get("k"), "v");
  vrn_read_internal_config(dir_.file("missing").c_str());
  EXPECT_EQ(get("k"), "(none)");
  read("k=v\n");
  vrn_free_internal_config();
  EXPECT_EQ(get("k"), "(none)");
  vrn_free_internal_config();  // twice is fine
  vrn_read_internal_config(nullptr);
  EXPECT_EQ(get("k"), "(none)");
}

TEST_F(InternalConfig, ManyKeysAndBinaryBytes) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
  text += std::string("bin=a\0b\n", 8);  // the value ends at the zero byte
  read(text);
  for (int i = 0; i < 500; i += 37) EXPECT_EQ(get(("key" + std::to_string(i)).c_str()), "value" + std::to_string(i));
  EXPECT_EQ(get("bin"), "a");
}

}  // namespace
