#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "shared-storage/dumper/dump_crc.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/dump_test_util.h"
#include "shared-storage/dumper/scramble.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using vrn::DumpRefusal;
using vrn::load_u32;
using vrn::load_u64;
using vrn_test::TwinRegions;

constexpr uint8_t K = vrn::rules_dump_key;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::string slurp(const std::string& path) {
  std::string s;
  EXPECT_TRUE(vrn_test::read_file(path, &s)) << path;
  return s;
}

uint64_t off(const void* region, const void* p) {
  return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - static_cast<const uint8_t*>(region));
}

// ---- checksum and scrambling ------------------------------------------------

TEST(DumpCrc, CheckValue) {
  const char* digits = "123456789";
  EXPECT_EQ(vrn::dump_crc(digits, 9), 0x89A1897Fu);
  EXPECT_EQ(vrn::dump_crc_update_bytewise(0, digits, 9), 0x89A1897Fu);
  EXPECT_EQ(vrn::dump_crc_update_sliced(0, digits, 9), 0x89A1897Fu);
  EXPECT_EQ(vrn::dump_crc("", 0), 0u);
}

TEST(DumpCrc, FastFormsMatchTheBytewiseDefinition) {
  const auto data = random_bytes(1 << 20, 7);
  // Every length around the block sizes of the fast forms, at odd starts,
  // continuing a running CRC.
  for (size_t start : {0u, 1u, 5u, 13u}) {
    for (size_t len = 0; len < 1100; ++len) {
      uint32_t ref = vrn::dump_crc_update_bytewise(0x1234567u, data.data() + start, len);
      ASSERT_EQ(vrn::dump_crc_update(0x1234567u, data.data() + start, len), ref) << start << " " << len;
      ASSERT_EQ(vrn::dump_crc_update_sliced(0x1234567u, data.data() + start, len), ref);
    }
  }
  const uint32_t whole = vrn::dump_crc_update_bytewise(0, data.data(), data.size());
  EXPECT_EQ(vrn::dump_crc(data.data(), data.size()), whole);
  // Split anywhere, the pieces chain to the same result.
  for (size_t cut : {1u, 300u, 4097u, 700001u}) {
    uint32_t c = vrn::dump_crc_update(0, data.data(), cut);
    EXPECT_EQ(vrn::dump_crc_update(c, data.data() + cut, data.size() - cut), whole) << cut;
  }
}

TEST(DumpScramble, FormulaAndRoundTripInPieces) {
  const auto plain = random_bytes(5000, 11);
  std::vector<uint8_t> s(plain.size());
  vrn::ScrambleState st(K);
  vrn::scramble(&st, plain.data(), s.data(), s.size());
  EXPECT_EQ(s[0], plain[0] ^ K);
  EXPECT_EQ(s[1], plain[1] ^ K);
  for (size_t i = 2; i < s.size(); ++i) ASSERT_EQ(s[i], plain[i] ^ s[i - 1] ^ s[i - 2] ^ K) << i;

  // Scrambling in pieces gives the same stream; unscrambling in pieces of
  // every size (including 1-byte pieces at the start) restores the bytes.
  std::vector<uint8_t> s2(plain.size());
  vrn::ScrambleState st2(K);
  for (size_t i = 0, step = 1; i < plain.size(); i += step, step = step % 17 + 1)
    vrn::scramble(&st2, plain.data() + i, s2.data() + i, std::min(step, plain.size() - i));
  EXPECT_EQ(s2, s);
  for (size_t first : {0u, 1u, 2u, 3u, 9u}) {
    std::vector<uint8_t> buf = s;
    vrn::ScrambleState u(K);
    vrn::unscramble(&u, buf.data(), first);
    for (size_t i = first, step = 1; i < buf.size(); i += step, step = step * 3 % 29 + 1)
      vrn::unscramble(&u, buf.data() + i, std::min(step, buf.size() - i));
    ASSERT_EQ(buf, plain) << first;
  }
}

// ---- writing and restoring ---------------------------------------------------

TEST(RegionDump, RegionWithoutAllocationsHasNoPointers) {
  vrn_test::TempDir dir;
  TwinRegions t(1000);
  std::vector<uint8_t> before(t.region(), t.region() + 1000);
  const std::string path = dir.file("empty.rules");
  ASSERT_EQ(brp_dump_area(t.region(), t.twin(), path.c_str(), K), 0);
  EXPECT_EQ(std::vector<uint8_t>(t.region(), t.region() + 1000), before);

  const std::string f = slurp(path);
  ASSERT_EQ(f.size(), 21u + 1000u);
  EXPECT_EQ(static_cast<uint8_t>(f[0]), 28);
  EXPECT_EQ(load_u64(f.data() + 1), 1000u);
  EXPECT_EQ(load_u32(f.data() + 9), vrn::dump_crc(t.region(), 1000));
  EXPECT_EQ(load_u64(f.data() + 13), 0u);
  // The stored bytes are the scrambled region.
  std::vector<uint8_t> s(1000);
  vrn::ScrambleState st(K);
  vrn::scramble(&st, t.region(), s.data(), s.size());
  EXPECT_EQ(memcmp(f.data() + 21, s.data(), 1000), 0);

  void* r = brp_restore_dump(path.c_str(), K);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(memcmp(r, t.region(), 1000), 0);
  free(r);

  // The first allocation sets search_start, the one pointer word.
  t.apply([](uint8_t* r) { brp_malloc(r, 100); });
  ASSERT_EQ(brp_dump_area(t.region(), t.twin(), path.c_str(), K), 0);
  const std::string g = slurp(path);
  ASSERT_EQ(load_u64(g.data() + 13), 1u);
  EXPECT_EQ(load_u64(g.data() + 21), 16u);   // word: search_start in the header
  EXPECT_EQ(load_u64(g.data() + 29), 167u);  // target: the free block after the allocation
  EXPECT_EQ(g.size(), 21u + 16u + 1000u);
}

TEST(RegionDump, RestoresAtAnotherAddressWithPointersMoved) {
  vrn_test::TempDir dir;
  TwinRegions t(1000);
  t.apply([](uint8_t* r) {
    ASSERT_EQ(brp_make_pointers_table(r, 4), 0);
    void* p = brp_malloc(r, 100);
    memcpy(p, "root data", 10);
    brp_set_pointer_to_number(r, 0, p);
  });
  uint8_t* reg = t.region();
  const uint64_t table = off(reg, vrn::load_ptr(reg + 24));
  const uint64_t root = off(reg, brp_get_pointer_with_number(reg, 0));
  const uint64_t next = off(reg, brp_get_next_elem(reg));
  std::vector<uint8_t> before(reg, reg + 1000);

  const std::string path = dir.file("table.rules");
  ASSERT_EQ(brp_dump_area(reg, t.twin(), path.c_str(), K), 0);
  EXPECT_EQ(std::vector<uint8_t>(reg, reg + 1000), before) << "the writer must not change the region";

  // Entries in ascending word order: search_start, pointer_table, entry 0.
  const std::string f = slurp(path);
  ASSERT_EQ(load_u64(f.data() + 13), 3u);
  const uint64_t want[3][2] = {{16, next}, {24, table}, {table, root}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(load_u64(f.data() + 21 + 16 * i), want[i][0]) << i;
    EXPECT_EQ(load_u64(f.data() + 29 + 16 * i), want[i][1]) << i;
  }

  uint8_t* r = static_cast<uint8_t*>(brp_restore_dump(path.c_str(), K));
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r, reg);
  EXPECT_EQ(brp_get_region_size(r), 1000u);
  EXPECT_EQ(brp_get_pointer_with_number(r, 0), r + root);
  EXPECT_EQ(memcmp(brp_get_pointer_with_number(r, 0), "root data", 10), 0);
  EXPECT_EQ(brp_get_next_elem(r), r + next);
  EXPECT_EQ(load_u64(r + 24), reinterpret_cast<uintptr_t>(r + table));
  // Everything but the three words is byte for byte the region.
  for (uint64_t i = 0; i < 1000; ++i) {
    bool in_word = (i >= 16 && i < 32) || (i >= table && i < table + 8);
    if (!in_word) {
      ASSERT_EQ(r[i], reg[i]) << i;
    }
  }
  // The restored region works as a region.
  void* more = brp_malloc(r, 50);
  ASSERT_NE(more, nullptr);
  EXPECT_GT(static_cast<uint8_t*>(more), r);
  EXPECT_LT(static_cast<uint8_t*>(more), r + 1000);
  free(r);
}

TEST(RegionDump, PointerWordInTheLastEightBytesIsMoved) {
  vrn_test::TempDir dir;
  const uint64_t n = 300;
  TwinRegions t(n);
  t.apply([&](uint8_t* r) {
    uint8_t* p = static_cast<uint8_t*>(brp_malloc(r, n - 67));  // fills the region exactly
    ASSERT_NE(p, nullptr);
    vrn::store_ptr(r + n - 8, p + 5);
  });
  const std::string path = dir.file("tail.rules");
  ASSERT_EQ(brp_dump_area(t.region(), t.twin(), path.c_str(), K), 0);
  const std::string f = slurp(path);
  const uint64_t m = load_u64(f.data() + 13);
  ASSERT_GE(m, 1u);
  EXPECT_EQ(load_u64(f.data() + 21 + 16 * (m - 1)), n - 8);
  EXPECT_EQ(load_u64(f.data() + 29 + 16 * (m - 1)), 67u + 5u);
  uint8_t* r = static_cast<uint8_t*>(brp_restore_dump(path.c_str(), K));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vrn::load_ptr(r + n - 8), r + 72);
  free(r);
}

TEST(RegionDump, WordsNotPointingIntoTheRegionStayAsStored) {
  static const char static_data[] = "outside any region";
  vrn_test::TempDir dir;
  TwinRegions t(1000);
  uint8_t* pa = nullptr;
  uint8_t* pb = nullptr;
  t.apply([&](uint8_t* r) {
    uint8_t* p = static_cast<uint8_t*>(brp_malloc(r, 64));
    vrn::store_ptr(p, static_data);
    (pa ? pb : pa) = p;
  });
  // Bytes that differ between the twins but form no pointer into the region
  // (a counter, say) are not relocated: the region's bytes are kept.
  vrn::store_u64(pa + 20, 0x1111111111111111ull);
  vrn::store_u64(pb + 20, 0x2222222222222222ull);
  const std::string path = dir.file("static.rules");
  ASSERT_EQ(brp_dump_area(t.region(), t.twin(), path.c_str(), K), 0);
  const std::string f = slurp(path);
  EXPECT_EQ(load_u64(f.data() + 13), 1u);  // only search_start
  uint8_t* r = static_cast<uint8_t*>(brp_restore_dump(path.c_str(), K));
  ASSERT_NE(r, nullptr);
  const uint64_t o = off(t.region(), pa);
  EXPECT_EQ(vrn::load_ptr(r + o), static_cast<const void*>(static_data));
  EXPECT_EQ(load_u64(r + o + 20), 0x1111111111111111ull);
  free(r);
}

// The scan starts at a differing byte and tries the word starts at that
// byte and up to six bytes before it. Two pointer words lie side by side at
// X and X + 8; the twin is the region with single bytes changed, so only
// the changed bytes decide what is found.
TEST(RegionDump, PointerScanTriesSixBytesBackAndResumesAfterTheWord) {
  vrn_test::TempDir dir;
  const uint64_t n = 1000;
  const uint64_t x = 67 + 40;
  struct Case {
    std::vector<uint64_t> changed;  // bytes from X changed in the twin
    std::vector<uint64_t> words;    // word offsets found past the header
  };
  const Case cases[] = {
      {{0}, {x}},
      {{3}, {x}},
      {{6}, {x}},
      {{7}, {}},           // the top byte alone is seven bytes into the word
      {{0, 5}, {x}},       // one word, one entry
      {{0, 7}, {x}},       // the rest of the word is skipped
      {{0, 8}, {x, x + 8}},
      {{6, 9}, {x, x + 8}},
      {{15}, {}},
  };
  for (const Case& c : cases) {
    TwinRegions t(n);
    t.apply([](uint8_t* r) { brp_malloc(r, 200); });
    uint8_t* reg = t.region();
    for (uint8_t* r : {t.region(), t.twin()}) {
      vrn::store_ptr(r + x, reg + 500);
      vrn::store_ptr(r + x + 8, reg + 600);
    }
    for (uint64_t k : c.changed) t.twin()[x + k] ^= 0x01;
    const std::string path = dir.file("scan.rules");
    ASSERT_EQ(brp_dump_area(reg, t.twin(), path.c_str(), K), 0);
    const std::string f = slurp(path);
    const uint64_t m = load_u64(f.data() + 13);
    ASSERT_EQ(m, 1 + c.words.size()) << c.changed[0];
    EXPECT_EQ(load_u64(f.data() + 21), 16u);  // search_start
    for (size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(load_u64(f.data() + 21 + 16 * (i + 1)), c.words[i]) << c.changed[0];
      EXPECT_EQ(load_u64(f.data() + 29 + 16 * (i + 1)), c.words[i] == x ? 500u : 600u);
    }
  }
}

TEST(RegionDump, RegionWithChecksumZeroIsWrittenButNotRestored) {
  vrn_test::TempDir dir;
  const uint64_t n = 200;
  TwinRegions t(n);
  t.apply([&](uint8_t* r) {
    uint8_t* p = static_cast<uint8_t*>(brp_malloc(r, n - 67));
    for (uint64_t i = 0; i < n - 67; ++i) p[i] = static_cast<uint8_t>(i * 7);
    // The CRC of bytes followed by their own CRC (most significant byte
    // first) is 0.
    uint32_t c = vrn::dump_crc(r, n - 4);
    uint8_t* e = r + n - 4;
    e[0] = uint8_t(c >> 24), e[1] = uint8_t(c >> 16), e[2] = uint8_t(c >> 8), e[3] = uint8_t(c);
  });
  ASSERT_EQ(vrn::dump_crc(t.region(), n), 0u);
  const std::string path = dir.file("crc0.rules");
  ASSERT_EQ(brp_dump_area(t.region(), t.twin(), path.c_str(), K), 0);
  const std::string f = slurp(path);
  EXPECT_EQ(f.size(), 21u + 16u + n);
  EXPECT_EQ(load_u32(f.data() + 9), 0u);
  EXPECT_EQ(brp_restore_dump(path.c_str(), K), nullptr);
}

TEST(RegionDump, WriterResults) {
  vrn_test::TempDir dir;
  TwinRegions t(500);
  EXPECT_EQ(brp_dump_area(t.region(), t.twin(), dir.file("no/such/dir.rules").c_str(), K), -1);

  // A region that is not ready: 0, no file, the size query's message.
  std::vector<uint8_t> zeros(500), zeros2(500);
  const std::string path = dir.file("unready.rules");
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_dump_area(zeros.data(), zeros2.data(), path.c_str(), K), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brp_get_region_size was used without init of array\n");
  EXPECT_FALSE(vrn_test::file_exists(path));

  // A write that fails is not reported as success.
  if (vrn_test::file_exists("/dev/full")) {
    EXPECT_EQ(brp_dump_area(t.region(), t.twin(), "/dev/full", K), -1);
  }
}

// Each way a region dump file can be missing, foreign or damaged, made by
// cutting or altering a good file. Every one restores to null with nothing
// left open (and, under the sanitizer build, nothing leaked).
TEST(RegionDump, DamagedFilesGiveNull) {
  vrn_test::TempDir dir;
  TwinRegions t(2000);
  t.apply([](uint8_t* r) {
    brp_make_pointers_table(r, 2);
    for (int i = 0; i < 5; ++i) brp_set_pointer_to_number(r, i % 2, brp_malloc(r, 100 + i));
  });
  const std::string good_path = dir.file("good.rules");
  ASSERT_EQ(brp_dump_area(t.region(), t.twin(), good_path.c_str(), K), 0);
  const std::string good = slurp(good_path);
  const uint64_t m = load_u64(good.data() + 13);
  ASSERT_GE(m, 3u);
  const size_t region_at = 21 + 16 * m;
  void* ok = brp_restore_dump(good_path.c_str(), K);
  ASSERT_NE(ok, nullptr);
  free(ok);

  auto set64 = [](std::string s, size_t at, uint64_t v) {
    vrn::store_u64(&s[at], v);
    return s;
  };
  auto set8 = [](std::string s, size_t at, uint8_t v) {
    s[at] = static_cast<char>(v);
    return s;
  };
  auto flip = [](std::string s, size_t at, int bit) {
    s[at] = static_cast<char>(s[at] ^ (1 << bit));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    DumpRefusal why;
  };
  const Case cases[] = {
      {"empty file", "", DumpRefusal::kShortHeader},
      {"wrong kind byte", set8(good, 0, 27), DumpRefusal::kKind},
      {"size 0", set64(good, 1, 0), DumpRefusal::kSizeZero},
      {"checksum 0", [&] { std::string s = good; memset(&s[9], 0, 4); return s; }(), DumpRefusal::kCrcZero},
      {"header cut after the kind", good.substr(0, 1), DumpRefusal::kShortHeader},
      {"header cut inside the size", good.substr(0, 6), DumpRefusal::kShortHeader},
      {"header cut inside the checksum", good.substr(0, 11), DumpRefusal::kShortHeader},
      {"header cut inside the entry count", good.substr(0, 20), DumpRefusal::kShortHeader},
      {"relocation table cut", good.substr(0, 21 + 16 + 5), DumpRefusal::kFileShort},
      {"relocation table cut at an entry", good.substr(0, 21 + 16 * 2), DumpRefusal::kFileShort},
      {"no region bytes", good.substr(0, region_at), DumpRefusal::kFileShort},
      {"region bytes cut", good.substr(0, region_at + 1000), DumpRefusal::kFileShort},
      {"region's last byte missing", good.substr(0, good.size() - 1), DumpRefusal::kFileShort},
      {"entry count past the end of the file", set64(good, 13, m + 1), DumpRefusal::kFileShort},
      {"entry count too large to seek", set64(good, 13, ~uint64_t(0) / 2), DumpRefusal::kSizeLimit},
      {"size too large to allocate", set64(good, 1, uint64_t(1) << 61), DumpRefusal::kFileShort},
      {"size larger than the file", set64(good, 1, 2001), DumpRefusal::kFileShort},
      {"first region byte flipped", flip(good, region_at, 0), DumpRefusal::kCrcMismatch},
      {"middle region byte flipped", flip(good, region_at + 999, 5), DumpRefusal::kCrcMismatch},
      {"last region byte flipped", flip(good, good.size() - 1, 7), DumpRefusal::kCrcMismatch},
      {"stored checksum altered", flip(good, 9, 3), DumpRefusal::kCrcMismatch},
      {"word past the region", set64(good, 21, 2000 - 7), DumpRefusal::kRelocWordOutside},
      {"word offset wrapping around", set64(good, 21 + 16, ~uint64_t(0) - 3), DumpRefusal::kRelocWordOutside},
      {"target at the region's end", set64(good, 21 + 8, 2000), DumpRefusal::kRelocTargetOutside},
      {"last target far outside", set64(good, 21 + 16 * (m - 1) + 8, uint64_t(1) << 40),
       DumpRefusal::kRelocTargetOutside},
  };
  const int fds = vrn_test::open_fd_count();
  EXPECT_EQ(brp_restore_dump(dir.file("missing.rules").c_str(), K), nullptr);
  EXPECT_EQ(vrn::dump::last_refusal(), DumpRefusal::kOpen);
  EXPECT_EQ(vrn::dump::last_open_errno(), ENOENT);
  brp_region_release release = nullptr;
  EXPECT_EQ(brp_restore_mmap_dump(dir.file("missing.rulesdump").c_str(), &release), nullptr);
  EXPECT_EQ(vrn::dump::last_refusal(), DumpRefusal::kOpen);
  EXPECT_EQ(vrn::dump::last_open_errno(), ENOENT);
  EXPECT_EQ(brp_restore_dump(nullptr, K), nullptr);
  for (const Case& c : cases) {
    const std::string path = dir.file("bad.rules");
    vrn_test::write_file(path, c.bytes);
    EXPECT_EQ(brp_restore_dump(path.c_str(), K), nullptr) << c.what;
    EXPECT_EQ(vrn::dump::last_refusal(), c.why)
        << c.what << ": " << vrn::dump::refusal_text(vrn::dump::last_refusal());
    EXPECT_EQ(vrn_test::open_fd_count(), fds) << c.what;
  }
  // A well-formed file whose region is too small to hold a region header.
  {
    uint8_t plain[40];
    for (size_t i = 0; i < sizeof plain; ++i) plain[i] = static_cast<uint8_t>(i + 1);
    std::string tiny(21 + sizeof plain, '\0');
    tiny[0] = 28;
    vrn::store_u64(&tiny[1], sizeof plain);
    vrn::store_u32(&tiny[9], vrn::dump_crc(plain, sizeof plain));
    vrn::ScrambleState st(K);
    vrn::scramble(&st, plain, reinterpret_cast<uint8_t*>(&tiny[21]), sizeof plain);
    const std::string path = dir.file("tiny.rules");
    vrn_test::write_file(path, tiny);
    EXPECT_EQ(brp_restore_dump(path.c_str(), K), nullptr);
    EXPECT_EQ(vrn::dump::last_refusal(), DumpRefusal::kRegionTooSmall);
  }
  // The right file with another key fails its checksum.
  EXPECT_EQ(brp_restore_dump(good_path.c_str(), K ^ 0x01), nullptr);
  EXPECT_EQ(vrn::dump::last_refusal(), DumpRefusal::kCrcMismatch);
  EXPECT_EQ(vrn::dump::last_open_errno(), 0);  // only an open that failed has one
  EXPECT_EQ(vrn_test::open_fd_count(), fds);
  ok = brp_restore_dump(good_path.c_str(), K);
  EXPECT_EQ(vrn::dump::last_refusal(), DumpRefusal::kNone);
  free(ok);
}

// A region dump file made from plain region bytes and a relocation table as
// given, with a checksum that matches the bytes: what a writer that went
// wrong, or a hand that knows the format, could produce.
std::string make_dump(const std::vector<uint8_t>& plain, const std::vector<std::pair<uint64_t, uint64_t>>& relocs) {
  std::string f(21 + 16 * relocs.size() + plain.size(), '\0');
  f[0] = 28;
  vrn::store_u64(&f[1], plain.size());
  vrn::store_u32(&f[9], vrn::dump_crc(plain.data(), plain.size()));
  vrn::store_u64(&f[13], relocs.size());
  for (size_t i = 0; i < relocs.size(); ++i) {
    vrn::store_u64(&f[21 + 16 * i], relocs[i].first);
    vrn::store_u64(&f[29 + 16 * i], relocs[i].second);
  }
  vrn::ScrambleState st(K);
  vrn::scramble(&st, plain.data(), reinterpret_cast<uint8_t*>(&f[21 + 16 * relocs.size()]), plain.size());
  return f;
}

// The checksum covers the region bytes but not the relocation table: a
// table entry moved to another target, onto a header field, swapped or
// deleted still passes it. Each is refused, by the check named.
TEST(RegionDump, DamagedRelocationTablesAreRefused) {
  vrn_test::TempDir dir;
  const uint64_t n = 2000;
  TwinRegions t(n);
  t.apply([](uint8_t* r) {
    brp_make_pointers_table(r, 2);
    brp_set_pointer_to_number(r, 0, brp_malloc(r, 100));
    brp_set_pointer_to_number(r, 1, brp_malloc(r, 50));
  });
  const std::string good_path = dir.file("good.rules");
  ASSERT_EQ(brp_dump_area(t.region(), t.twin(), good_path.c_str(), K), 0);
  const std::string good = slurp(good_path);
  const uint64_t m = load_u64(good.data() + 13);
  // The writer's order: search_start, pointer_table, then the table's two
  // entries, every word offset above the one before.
  ASSERT_EQ(m, 4u);
  EXPECT_EQ(load_u64(good.data() + 21), 16u);
  EXPECT_EQ(load_u64(good.data() + 21 + 16), 24u);
  for (uint64_t i = 1; i < m; ++i)
    EXPECT_GT(load_u64(good.data() + 21 + 16 * i), load_u64(good.data() + 21 + 16 * (i - 1)));
  const uint64_t table = load_u64(good.data() + 21 + 16 + 8);

  auto word = [&](uint64_t i, uint64_t v) {
    std::string s = good;
    vrn::store_u64(&s[21 + 16 * i], v);
    return s;
  };
  auto target = [&](uint64_t i, uint64_t v) {
    std::string s = good;
    vrn::store_u64(&s[29 + 16 * i], v);
    return s;
  };
  auto drop = [&](uint64_t i) {
    std::string s = good;
    s.erase(21 + 16 * i, 16);
    vrn::store_u64(&s[13], m - 1);
    return s;
  };
  auto swap = [&](uint64_t i, uint64_t j) {
    std::string s = good;
    std::string a = s.substr(21 + 16 * i, 16);
    s.replace(21 + 16 * i, 16, s.substr(21 + 16 * j, 16));
    s.replace(21 + 16 * j, 16, a);
    return s;
  };
  auto insert = [&](uint64_t i, uint64_t w, uint64_t to) {
    std::string s = good;
    std::string e(16, '\0');
    vrn::store_u64(&e[0], w);
    vrn::store_u64(&e[8], to);
    s.insert(21 + 16 * i, e);
    vrn::store_u64(&s[13], m + 1);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    DumpRefusal why;
  };
  const Case cases[] = {
      {"two entries swapped", swap(1, 2), DumpRefusal::kRelocOrder},
      {"an entry given twice", word(1, 16), DumpRefusal::kRelocOrder},
      {"moved onto region_size", word(0, 8), DumpRefusal::kRelocHeaderField},
      {"moved onto the magic number", word(0, 0), DumpRefusal::kRelocHeaderField},
      {"moved onto requested_total", word(1, 32), DumpRefusal::kRelocHeaderField},
      {"moved onto pointer_count", word(1, 48), DumpRefusal::kRelocHeaderField},
      {"straddling the two pointer fields", word(1, 20), DumpRefusal::kRelocHeaderField},
      {"search_start moved into a payload", target(0, 70), DumpRefusal::kHeaderSearchStart},
      {"search_start moved into the header", target(0, 8), DumpRefusal::kHeaderSearchStart},
      {"search_start's entry deleted", drop(0), DumpRefusal::kHeaderSearchStart},
      {"pointer table moved to the region's end", target(1, n - 4), DumpRefusal::kHeaderPointerTable},
      {"pointer table moved into the header", target(1, 16), DumpRefusal::kHeaderPointerTable},
      {"pointer table's entry deleted", drop(1), DumpRefusal::kHeaderPointerTable},
      {"first block's size made an address", insert(2, 58, 0), DumpRefusal::kHeaderFirstBlock},
  };
  const std::string path = dir.file("bad.rules");
  for (const Case& c : cases) {
    vrn_test::write_file(path, c.bytes);
    void* r = brp_restore_dump(path.c_str(), K);
    EXPECT_EQ(r, nullptr) << c.what;
    EXPECT_EQ(vrn::dump::last_refusal(), c.why)
        << c.what << ": " << vrn::dump::refusal_text(vrn::dump::last_refusal());
    free(r);
  }
  // A table entry moved to another payload target is a pointer the reader
  // cannot judge; it restores, and the walks of whoever follows it must
  // check it.
  vrn_test::write_file(path, target(2, table));
  void* r = brp_restore_dump(path.c_str(), K);
  EXPECT_NE(r, nullptr);
  free(r);
}

// Regions whose bytes carry a good checksum but whose header does not
// describe them.
TEST(RegionDump, RestoredHeaderMustDescribeTheRegion) {
  vrn_test::TempDir dir;
  const uint64_t n = 500;
  std::vector<uint8_t> plain(n);
  brp_malloc_init2(plain.data(), n);
  brp_malloc(plain.data(), 40);
  const uint64_t next = static_cast<uint64_t>(static_cast<uint8_t*>(brp_get_next_elem(plain.data())) - plain.data());
  const std::vector<std::pair<uint64_t, uint64_t>> relocs = {{16, next}};
  auto with = [&](size_t at, uint64_t v) {
    std::vector<uint8_t> p = plain;
    vrn::store_u64(&p[at], v);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    DumpRefusal why;
  };
  const Case cases[] = {
      {"region_size smaller", with(8, n - 1), DumpRefusal::kHeaderSize},
      {"region_size larger", with(8, n + 4096), DumpRefusal::kHeaderSize},
      {"first block's mark missing", with(56, 0), DumpRefusal::kHeaderFirstBlock},
      {"first block running past the end", with(58, n), DumpRefusal::kHeaderFirstBlock},
      {"pointer_count past the end with a table", [&] {
         std::vector<uint8_t> p = with(48, 1000);
         vrn::store_u64(&p[24], reinterpret_cast<uintptr_t>(p.data() + 67));  // relocated below
         return p;
       }(), DumpRefusal::kHeaderPointerTable},
  };
  const std::string path = dir.file("hdr.rules");
  for (const Case& c : cases) {
    std::vector<std::pair<uint64_t, uint64_t>> r = relocs;
    if (vrn::load_u64(&c.bytes[24]) != 0) r.insert(r.begin() + 1, {24, 67});
    vrn_test::write_file(path, make_dump(c.bytes, r));
    void* region = brp_restore_dump(path.c_str(), K);
    EXPECT_EQ(region, nullptr) << c.what;
    EXPECT_EQ(vrn::dump::last_refusal(), c.why)
        << c.what << ": " << vrn::dump::refusal_text(vrn::dump::last_refusal());
    free(region);
  }
  vrn_test::write_file(path, make_dump(plain, relocs));
  void* region = brp_restore_dump(path.c_str(), K);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(brp_get_free(region), n - 67 - 40 - 11);
  free(region);
}

// No memory for the region: a good dump of 4 MiB restored in a child whose
// address space is already full gives null with the file closed.
TEST(RegionDump, NoMemoryGivesNull) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stops the process instead of failing";
#else
  vrn_test::TempDir dir;
  TwinRegions t(4 << 20);
  t.apply([](uint8_t* r) { brp_malloc(r, 1000); });
  const std::string path = dir.file("big.rules");
  ASSERT_EQ(brp_dump_area(t.region(), t.twin(), path.c_str(), K), 0);
  auto r = vrn_test::run_in_child([&]() -> int {
    // The lowest free descriptor number is the same after the restore only
    // if it closed the file (checked without allocating).
    const int free_fd = dup(0);
    close(free_fd);
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
    lim.rlim_cur = 1 << 20;
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
    void* region = brp_restore_dump(path.c_str(), K);
    const int after = dup(0);
    _exit(region == nullptr && after == free_fd ? 0 : 1);
  });
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // With room, the same file restores.
  void* region = brp_restore_dump(path.c_str(), K);
  EXPECT_NE(region, nullptr);
  free(region);
#endif
}

TEST(RegionDump, KeyIsTheLowByte) {
  vrn_test::TempDir dir;
  TwinRegions t(400);
  t.apply([](uint8_t* r) { brp_malloc(r, 30); });
  const std::string path = dir.file("key.rules");
  ASSERT_EQ(brp_dump_area(t.region(), t.twin(), path.c_str(), 0x3300 | 0x77), 0);
  void* r = brp_restore_dump(path.c_str(), 0xAB00u | 0x77u);
  ASSERT_NE(r, nullptr);
  free(r);
}

}  // namespace

namespace {

// The fuzzing seeds are dumps made by this writer: each still restores.
TEST(RegionDump, FuzzSeedsRestore) {
  namespace fs = std::filesystem;
  const fs::path corpus = fs::path(__FILE__).parent_path() / "../../fuzz/corpus/region_dump";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no seed corpus at " << corpus;
  int restored = 0;
  vrn_test::TempDir dir;
  for (const auto& e : fs::directory_iterator(corpus)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("mapped_", 0) == 0) continue;
    // A seed is the harness's mode byte, then the file.
    std::string seed;
    ASSERT_TRUE(vrn_test::read_file(e.path().string(), &seed)) << name;
    ASSERT_FALSE(seed.empty()) << name;
    vrn_test::write_file(dir.file("seed"), seed.substr(1));
    void* r = brp_restore_dump(dir.file("seed").c_str(), K);
    EXPECT_NE(r, nullptr) << name;
    free(r);
    ++restored;
  }
  EXPECT_GT(restored, 0);
}

}  // namespace
