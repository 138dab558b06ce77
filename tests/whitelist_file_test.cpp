// Rules whitelist files of versions 3 and 4, made by the builder, read
// through the public interface; the whitelist test and the YAML dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builder/whitelist_writer.h"
#include "rules/whitelist.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using vrn::builder::WhitelistRecord;

std::string v3(const std::vector<WhitelistRecord>& r) {
  std::string out;
  EXPECT_TRUE(vrn::builder::make_whitelist_v3(r, &out));
  return out;
}
std::string v4(const std::vector<WhitelistRecord>& r) {
  std::string out;
  EXPECT_TRUE(vrn::builder::make_whitelist_v4(r, &out));
  return out;
}

std::string fmt_ptr(const void* p) {
  char b[64];
  snprintf(b, sizeof b, "%p", p);
  return b;
}

class WhitelistTest : public ::testing::Test {
 protected:
  void TearDown() override {
    vrn_free_rules_whitelist(&map);
    vrn_free_wl_buffer();
  }
  // Installs `bytes` and reads it (dumping into a file); returns the dump.
  std::string read(const std::string& bytes) {
    std::string path = dir.file("rules_whitelist");
    EXPECT_TRUE(vrn::builder::install_whitelist(path, bytes));
    std::string dump_path = dir.file("dump.yaml");
    int fd = open(dump_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    vrn_read_whitelist_from_file2(&map, path.c_str(), fd);
    close(fd);
    std::string dump;
    vrn_test::read_file(dump_path, &dump);
    return dump;
  }
  const void* entry(const char* key) {
    void* e = nullptr;
    return vrn::map_load_value(vrn::internal_map(&map), key, &e) ? e : nullptr;
  }
  bool has(const char* key) { return vrn::map_get(vrn::internal_map(&map), key) != nullptr; }
  bool exempt(const char* script, uint32_t id) { return vrn::whitelist_exempts(entry(script), id); }

  vrn_test::TempDir dir;
  rules_whitelist_map map{};
};

TEST_F(WhitelistTest, Version3RecordsAndDefault) {
  read(v3({{"/var/www/a.php", {5, 300, 17}},
           {"/var/www/all.php", {}},
           {"", {40, 41}},
           {"", {99}},
           {"/var/www/a.php", {8}}}));
  EXPECT_EQ(vrn::whitelist_api_version(), 3);
  // A later record with the same path replaces the earlier one.
  EXPECT_TRUE(exempt("/var/www/a.php", 8));
  EXPECT_FALSE(exempt("/var/www/a.php", 300));
  // All 32 numbers 0 under a path: the whole script is exempt.
  EXPECT_TRUE(exempt("/var/www/all.php", 123456));
  // The first empty-named record with numbers is the default, the second
  // goes into the map under the empty key.
  ASSERT_NE(vrn::whitelist_default_entry(), nullptr);
  EXPECT_TRUE(exempt("/nowhere.php", 40));
  EXPECT_TRUE(exempt("/nowhere.php", 41));
  EXPECT_FALSE(exempt("/nowhere.php", 99));
  EXPECT_TRUE(has(""));
  EXPECT_TRUE(vrn::whitelist_exempts(entry(""), 99));
  // The stored numbers are sorted in descending order, in place.
  read(v3({{"/s.php", {5, 300, 17}}}));
  const unsigned char* ids = static_cast<const unsigned char*>(entry("/s.php"));
  EXPECT_EQ(vrn::load_u32(ids), 300u);
  EXPECT_EQ(vrn::load_u32(ids + 4), 17u);
  EXPECT_EQ(vrn::load_u32(ids + 8), 5u);
  EXPECT_EQ(vrn::load_u32(ids + 12), 0u);
}

TEST_F(WhitelistTest, Version3AllZeroUnderEmptyNameIsNoDefault) {
  read(v3({{"", {}}}));
  EXPECT_EQ(vrn::whitelist_default_entry(), nullptr);
  EXPECT_TRUE(has(""));
  EXPECT_FALSE(exempt("/x.php", 5));
}

TEST_F(WhitelistTest, Version3SizesThatYieldNoRecords) {
  read(v4({}));
  EXPECT_EQ(vrn::whitelist_api_version(), 4);
  // Exactly the version word: recorded, nothing read.
  EXPECT_EQ(read(v3({})), "---\n# API_VER: 3\n...\n");
  EXPECT_EQ(vrn::whitelist_api_version(), 3);
  // One byte off a multiple of 4228: no record.
  std::string f = v3({{"/a.php", {1}}});
  read(f + "x");
  read(f.substr(0, f.size() - 1));
  EXPECT_FALSE(has("/a.php"));
  // A path filling its whole field ends at the field's last byte.
  std::string long_path(4095, 'p');
  f = v3({{long_path, {1}}});
  f[4 + 4 + 4095] = 'q';
  read(f);
  EXPECT_TRUE(has(long_path.c_str()));
}

TEST_F(WhitelistTest, Version4Records) {
  read(v4({{"/v/count0.php", {}},
           {"/v/zeros.php", {0, 0, 0}},
           {"/v/some.php", {9, 1000, 3, 77}},
           {"", {11, 12}},
           {"", {13}}}));
  EXPECT_EQ(vrn::whitelist_api_version(), 4);
  // count 0 is stored and exempts nothing.
  EXPECT_TRUE(has("/v/count0.php"));
  EXPECT_FALSE(exempt("/v/count0.php", 1));
  // count 3 with numbers 0, 0, 0 exempts the whole script.
  EXPECT_TRUE(exempt("/v/zeros.php", 424242));
  for (uint32_t id : {9u, 1000u, 3u, 77u}) EXPECT_TRUE(exempt("/v/some.php", id)) << id;
  for (uint32_t id : {0u, 2u, 10u, 999u, 1001u}) EXPECT_FALSE(exempt("/v/some.php", id)) << id;
  EXPECT_TRUE(exempt("/v/count0.php", 12));  // through the default
  EXPECT_FALSE(exempt("/v/count0.php", 13));
  EXPECT_TRUE(vrn::whitelist_exempts(entry(""), 13));
  const unsigned char* e = static_cast<const unsigned char*>(entry("/v/some.php"));
  EXPECT_EQ(e[0], 4);
  EXPECT_EQ(vrn::load_u32(e + 1), 1000u);
  EXPECT_EQ(vrn::load_u32(e + 13), 3u);
}

TEST_F(WhitelistTest, Version4ManyNumbersBisect) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 255; i++) ids.push_back(7 * i + 3);
  read(v4({{"/big.php", ids}}));
  for (uint32_t i = 0; i < 255; i++) {
    EXPECT_TRUE(exempt("/big.php", 7 * i + 3));
    EXPECT_FALSE(exempt("/big.php", 7 * i + 4));
  }
}

// Damaged version 4 files keep the records before the first damaged one.
TEST_F(WhitelistTest, Version4DamagedRecords) {
  std::string good = v4({{"/a.php", {1, 2}}, {"/b.php", {3}}});
  size_t b_at = 4 + 2 + 7 + 1 + 8;
  struct Case {
    const char* what;
    std::string bytes;
    bool b_kept;
  } cases[] = {
      {"intact", good, true},
      {"last number cut", good.substr(0, good.size() - 1), false},
      {"count byte is the last byte", v4({{"/a.php", {1, 2}}}) + std::string("\x07\x00/b.php\x00\x00", 10), false},
      {"count 0 with a number byte after it", v4({{"/a.php", {1, 2}}}) + std::string("\x07\x00/b.php\x00\x00x", 11),
       true},
      {"name runs past the end", good.substr(0, b_at) + std::string("\xFF\x7F/b.php", 8), false},
      {"name without its NUL", good.substr(0, b_at) + std::string("\x06\x00/b.php\x01\x03\x00\x00\x00", 13), false},
      {"empty name length", good.substr(0, b_at) + std::string("\x00\x00\x00\x01\x00\x00\x00", 7), false},
      {"one stray byte", good.substr(0, b_at) + "x", false},
  };
  for (const Case& c : cases) {
    vrn_free_rules_whitelist(&map);
    read(c.bytes);
    EXPECT_TRUE(exempt("/a.php", 2)) << c.what;
    EXPECT_EQ(has("/b.php"), c.b_kept) << c.what;
  }
  // Every cut of a file reads without going past its end.
  std::string f = v4({{"/a.php", {1, 2}}, {"", {5}}, {"/c.php", {}}, {"/d.php", {0, 7}}});
  for (size_t len = 0; len <= f.size(); len++) {
    vrn_free_rules_whitelist(&map);
    read(f.substr(0, len));
  }
}

TEST_F(WhitelistTest, DumpText) {
  // (A count-0 record as the file's last would be dropped: its count byte
  // would be the last byte.)
  std::string dump = read(v4({{"/v/empty.php", {}}, {"/v/x.php", {7, 0, 9}}}));
  const unsigned char* e = static_cast<const unsigned char*>(entry("/v/x.php"));
  ASSERT_NE(e, nullptr);
  const void* first = e + 1;
  std::string pad = reinterpret_cast<uintptr_t>(first) % 4 ? "# rules bad padding warning [" : "# rules padding ok [";
  EXPECT_EQ(dump, "---\n# API_VER: 4\n\"/v/empty.php\": []\n\"/v/x.php\":\n" + pad + fmt_ptr(first) +
                      "]\n- 7\n- 0\n- 9\n...\n");
  // Numbers at buffer offset 4 + 2 + 10 + 1 = 17: not a multiple of 4.
  dump = read(v4({{"/v/xy.php", {7}}}));
  e = static_cast<const unsigned char*>(entry("/v/xy.php"));
  EXPECT_NE(dump.find("# rules bad padding warning [" + fmt_ptr(e + 1) + "]\n"), std::string::npos) << dump;

  vrn_free_rules_whitelist(&map);
  dump = read(v3({{"/v/x.php", {7, 0, 9}}, {"/v/none.php", {}}}));
  const void* ids = entry("/v/x.php");
  EXPECT_EQ(dump, "---\n# API_VER: 3\n\"/v/x.php\":\n# rules padding ok [" + fmt_ptr(ids) +
                      "]\n- 7\n- 9\n\"/v/none.php\": []\n...\n");

  // Another version: only the version line.
  std::string other(8, '\0');
  vrn::store_u32(&other[0], 5);
  EXPECT_EQ(read(other), "---\n# API_VER: 5\n...\n");
  EXPECT_FALSE(exempt("/v/x.php", 7));  // any other version exempts nothing
  // An empty file: the two framing lines only.
  EXPECT_EQ(read(""), "---\n...\n");
  EXPECT_EQ(vrn::whitelist_api_version(), 5);
}

TEST_F(WhitelistTest, MissingFile) {
  EXPECT_EQ(vrn_read_whitelist_from_file(&map, dir.file("nothing").c_str()), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  vrn_read_whitelist_from_file2(&map, dir.file("nothing").c_str(), fds[1]);
  close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);  // nothing written
  close(fds[0]);
  std::string path = dir.file("w");
  vrn_test::write_file(path, v4({{"/a.php", {1}}}));
  EXPECT_EQ(vrn_read_whitelist_from_file(&map, path.c_str()), 0);
  EXPECT_TRUE(has("/a.php"));
}

// A file of 100000 bytes or more gets a buffer of its own; the default
// entry stays readable when a later file replaces the buffer.
TEST_F(WhitelistTest, LargeFilesAndTheDefaultEntry) {
  read(v4({{"", {21, 22}}}));
  std::vector<WhitelistRecord> many;
  for (int i = 0; i < 24; i++) many.push_back({"/many/" + std::to_string(i) + ".php", {uint32_t(i + 1)}});
  std::string big = v3(many);
  ASSERT_GE(big.size(), 100000u);
  read(big);
  EXPECT_EQ(vrn::whitelist_api_version(), 3);
  EXPECT_TRUE(exempt("/many/23.php", 24));
  // The earlier default is kept (read without freeing the map between).
  ASSERT_NE(vrn::whitelist_default_entry(), nullptr);
  read(v3(many));
  vrn_free_wl_buffer();
  read(v4({{"/small.php", {4}}}));
  EXPECT_TRUE(exempt("/small.php", 4));
  EXPECT_TRUE(exempt("/small.php", 22));
  vrn_free_rules_whitelist(&map);
  EXPECT_EQ(vrn::whitelist_default_entry(), nullptr);
  // A file exactly the size of the static buffer gets a fresh buffer too.
  std::string exact = v4({{"/e.php", {1}}});
  exact.resize(100000, '\0');
  read(exact);
  EXPECT_TRUE(exempt("/e.php", 1));
}

TEST_F(WhitelistTest, FreeRulesWhitelist) {
  vrn_free_rules_whitelist(nullptr);
  vrn_free_rules_whitelist(&map);  // all-zero: nothing happens
  std::vector<WhitelistRecord> recs;
  for (int i = 0; i < 200; i++) recs.push_back({"/f/" + std::to_string(i), {1}});
  recs.push_back({"", {3}});
  read(v4(recs));
  EXPECT_EQ(map.base.entry_count, 200u);
  vrn_free_rules_whitelist(&map);
  static const vrn::whitelist_map zero{};
  EXPECT_EQ(memcmp(&map, &zero, sizeof map), 0);
  EXPECT_EQ(vrn::whitelist_default_entry(), nullptr);
}

TEST(WhitelistCompare, Descending) {
  struct Case {
    uint32_t a, b;
    int want;
  } cases[] = {{1, 2, 1}, {2, 1, -1}, {5, 5, 0}, {0, 0xFFFFFFFFu, 1}, {0x80000000u, 1, -1}};
  for (const Case& c : cases) EXPECT_EQ(vrn_wl_item_comp(&c.a, &c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
