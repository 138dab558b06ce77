#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/dump_test_util.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using vrn::DumpRefusal;
using vrn::load_u32;
using vrn::load_u64;
using vrn_test::TwinRegions;

constexpr uint8_t K = vrn::rules_dump_key;

std::string slurp(const std::string& path) {
  std::string s;
  EXPECT_TRUE(vrn_test::read_file(path, &s)) << path;
  return s;
}

// A region dump of 3000 bytes with a pointer table whose entry 0 points at
// a block holding a text and a pointer to another block.
class MappedDump : public testing::Test {
 protected:
  void SetUp() override {
    TwinRegions t(kSize);
    t.apply([](uint8_t* r) {
      brp_make_pointers_table(r, 3);
      uint8_t* root = static_cast<uint8_t*>(brp_malloc(r, 200));
      uint8_t* leaf = static_cast<uint8_t*>(brp_malloc(r, 40));
      memcpy(leaf, "leaf", 5);
      memcpy(root, "root", 5);
      vrn::store_ptr(root + 7, leaf);
      brp_set_pointer_to_number(r, 0, root);
    });
    dump_ = dir_.file("x.rules");
    mapped_ = dir_.file("x.rulesdump");
    ASSERT_EQ(brp_dump_area(t.region(), t.twin(), dump_.c_str(), K), 0);
  }

  uint64_t mmap_ptr() { return load_u64(slurp(mapped_).data() + 8); }

  static constexpr uint64_t kSize = 3000;
  vrn_test::TempDir dir_;
  std::string dump_, mapped_;
};

TEST_F(MappedDump, ConvertedFileRestoresAtItsAddress) {
  ASSERT_EQ(brp_create_mmap_dump(dump_.c_str(), mapped_.c_str()), 0);
  const std::string f = slurp(mapped_);
  ASSERT_EQ(f.size(), kSize + 32);
  EXPECT_EQ(load_u32(f.data()), 28u);
  EXPECT_EQ(load_u32(f.data() + 4), 0u);
  const uint64_t at = load_u64(f.data() + 8);
  EXPECT_NE(at, 0u);
  EXPECT_EQ(load_u64(f.data() + 16), 32u);
  EXPECT_EQ(load_u64(f.data() + 24), kSize);
  struct stat st;
  ASSERT_EQ(stat_wrap(mapped_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the mapped file is left in the directory.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 2);

  brp_region_release release = nullptr;
  uint8_t* m = static_cast<uint8_t*>(brp_restore_mmap_dump(mapped_.c_str(), &release));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m), at + 32);
  EXPECT_EQ(release, &mmapdumpfile_free);

  // Byte for byte what brp_restore_dump gives, but for the pointer words,
  // which hold the same offsets from the region's start.
  uint8_t* r = static_cast<uint8_t*>(brp_restore_dump(dump_.c_str(), K));
  ASSERT_NE(r, nullptr);
  const std::string d = slurp(dump_);
  const uint64_t count = load_u64(d.data() + 13);
  std::vector<bool> word(kSize);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t w = load_u64(d.data() + 21 + 16 * i), target = load_u64(d.data() + 29 + 16 * i);
    for (int k = 0; k < 8; ++k) word[w + k] = true;
    EXPECT_EQ(load_u64(m + w), reinterpret_cast<uintptr_t>(m) + target);
    EXPECT_EQ(load_u64(r + w), reinterpret_cast<uintptr_t>(r) + target);
  }
  for (uint64_t i = 0; i < kSize; ++i) {
    if (!word[i]) {
      ASSERT_EQ(m[i], r[i]) << i;
    }
  }
  uint8_t* root = static_cast<uint8_t*>(brp_get_pointer_with_number(m, 0));
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(root), "root");
  EXPECT_STREQ(static_cast<char*>(vrn::load_ptr(root + 7)), "leaf");
  free(r);

  // The mapping is private: writes stay in this process.
  root[0] = 'X';
  EXPECT_EQ(slurp(mapped_).substr(32 + (root - m), 4), "root");

  EXPECT_TRUE(vrn_test::path_is_mapped(mapped_));
  release(m);
  EXPECT_FALSE(vrn_test::path_is_mapped(mapped_));
}

// A host that finds the mapped file truncated in place releases it before
// touching it again: the release itself must not read the lost pages.
TEST_F(MappedDump, ReleasedAfterTheFileIsTruncatedInPlace) {
  ASSERT_EQ(brp_create_mmap_dump(dump_.c_str(), mapped_.c_str()), 0);
  vrn_test::ChildResult c = vrn_test::run_in_child([&] {
    brp_region_release release = nullptr;
    void* m = brp_restore_mmap_dump(mapped_.c_str(), &release);
    if (m == nullptr) return 3;
    if (truncate(mapped_.c_str(), 0) != 0) return 4;
    release(m);
    return vrn_test::path_is_mapped(mapped_) ? 5 : 0;
  });
  EXPECT_EQ(c.exit_status, 0) << c.err;
  EXPECT_EQ(c.term_signal, 0);
}

TEST_F(MappedDump, RefusedWhenItsAddressIsTaken) {
  ASSERT_EQ(brp_create_mmap_dump(dump_.c_str(), mapped_.c_str()), 0);
  void* at = reinterpret_cast<void*>(mmap_ptr());
  void* taken = mmap(at, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(taken, MAP_FAILED);
  if (taken != at) {
    munmap(taken, 4096);
    GTEST_SKIP() << "could not occupy the recorded address";
  }
  memset(taken, 0x5C, 4096);
  brp_region_release release = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_restore_mmap_dump(mapped_.c_str(), &release), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(release, nullptr);
  EXPECT_FALSE(vrn_test::path_is_mapped(mapped_));
  EXPECT_EQ(static_cast<uint8_t*>(taken)[100], 0x5C);  // the occupant is untouched
  munmap(taken, 4096);

  // Once the address is free again the file maps.
  void* m = brp_restore_mmap_dump(mapped_.c_str(), &release);
  ASSERT_NE(m, nullptr);
  mmapdumpfile_free(m);
}

TEST_F(MappedDump, ForeignFilesGiveNullSilently) {
  ASSERT_EQ(brp_create_mmap_dump(dump_.c_str(), mapped_.c_str()), 0);
  const std::string good = slurp(mapped_);
  auto set64 = [&](size_t at, uint64_t v) {
    std::string s = good;
    vrn::store_u64(&s[at], v);
    return s;
  };
  // The region header inside the data, as relocated for mmap_ptr + 32.
  const uint64_t region_addr = load_u64(good.data() + 8) + 32;
  struct Case {
    const char* what;
    std::string bytes;
    DumpRefusal why;
  };
  const Case cases[] = {
      {"empty file", "", DumpRefusal::kMappedShortHeader},
      {"31 bytes", good.substr(0, 31), DumpRefusal::kMappedShortHeader},
      {"kind not 28", [&] { std::string s = good; s[0] = 27; return s; }(), DumpRefusal::kMappedKind},
      {"mmap_ptr 0", set64(8, 0), DumpRefusal::kMappedAddressZero},
      {"header only", good.substr(0, 32), DumpRefusal::kMappedFileShort},
      {"data cut short", good.substr(0, good.size() - 1), DumpRefusal::kMappedFileShort},
      {"data_size beyond the file", set64(24, kSize + 4096), DumpRefusal::kMappedFileShort},
      {"data_size wrapping around", set64(24, ~uint64_t(0) - 8), DumpRefusal::kMappedFileShort},
      {"data_size 0", set64(24, 0), DumpRefusal::kMappedLayout},
      {"data_offset not 32", set64(16, 0), DumpRefusal::kMappedLayout},
      // No checksum guards the data: its region header is checked instead.
      {"region_size an address", set64(32 + 8, region_addr + 100), DumpRefusal::kHeaderSize},
      {"data_size not the region's size", set64(24, kSize - 8), DumpRefusal::kHeaderSize},
      {"search_start outside", set64(32 + 16, region_addr + kSize), DumpRefusal::kHeaderSearchStart},
      {"pointer table outside", set64(32 + 24, region_addr - 4096), DumpRefusal::kHeaderPointerTable},
      {"pointer_count too large", set64(32 + 48, kSize), DumpRefusal::kHeaderPointerTable},
      {"first block's size too large", set64(32 + 58, kSize), DumpRefusal::kHeaderFirstBlock},
  };
  const int fds = vrn_test::open_fd_count();
  const std::string path = dir_.file("bad.rulesdump");
  for (const Case& c : cases) {
    vrn_test::write_file(path, c.bytes);
    brp_region_release release = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_restore_mmap_dump(path.c_str(), &release), nullptr) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_EQ(vrn::dump::last_refusal(), c.why)
        << c.what << ": " << vrn::dump::refusal_text(vrn::dump::last_refusal());
    EXPECT_EQ(release, nullptr) << c.what;
    EXPECT_EQ(vrn_test::open_fd_count(), fds) << c.what;
    EXPECT_FALSE(vrn_test::path_is_mapped(path)) << c.what;
  }
  EXPECT_EQ(brp_restore_mmap_dump(dir_.file("missing").c_str(), nullptr), nullptr);
  mmapdumpfile_free(nullptr);
}

TEST_F(MappedDump, FailedConversionLeavesNoFile) {
  const std::string good = slurp(dump_);
  const uint64_t region_at = 21 + 16 * load_u64(good.data() + 13);
  std::string altered = good;
  altered[region_at + 100] ^= 0x10;
  std::string bad_reloc = good;
  vrn::store_u64(&bad_reloc[29], kSize);
  struct Case {
    const char* what;
    std::string bytes;
    DumpRefusal why;
  };
  std::string on_header = good;
  vrn::store_u64(&on_header[21], 8);  // search_start's entry moved onto region_size
  const Case cases[] = {
      {"region byte altered", altered, DumpRefusal::kCrcMismatch},
      {"relocation target outside", bad_reloc, DumpRefusal::kRelocTargetOutside},
      {"relocation onto a header field", on_header, DumpRefusal::kRelocHeaderField},
      {"wrong kind", [&] { std::string s = good; s[0] = 1; return s; }(), DumpRefusal::kKind},
      {"cut", good.substr(0, good.size() - 10), DumpRefusal::kFileShort},
  };
  const std::string bad = dir_.file("bad.rules");
  for (const Case& c : cases) {
    vrn_test::write_file(bad, c.bytes);
    EXPECT_EQ(brp_create_mmap_dump(bad.c_str(), mapped_.c_str()), -1) << c.what;
    EXPECT_EQ(vrn::dump::last_refusal(), c.why)
        << c.what << ": " << vrn::dump::refusal_text(vrn::dump::last_refusal());
    EXPECT_FALSE(vrn_test::file_exists(mapped_)) << c.what;
  }
  EXPECT_EQ(brp_create_mmap_dump(dir_.file("missing.rules").c_str(), mapped_.c_str()), -1);

  // A good file already in place stays as it was.
  ASSERT_EQ(brp_create_mmap_dump(dump_.c_str(), mapped_.c_str()), 0);
  const std::string before = slurp(mapped_);
  vrn_test::write_file(bad, altered);
  EXPECT_EQ(brp_create_mmap_dump(bad.c_str(), mapped_.c_str()), -1);
  EXPECT_EQ(slurp(mapped_), before);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 3);  // the dump, the bad dump, the mapped file

  // Each failed conversion above closed both files.
  const int fds = vrn_test::open_fd_count();
  for (const Case& c : cases) {
    vrn_test::write_file(bad, c.bytes);
    EXPECT_EQ(brp_create_mmap_dump(bad.c_str(), mapped_.c_str()), -1) << c.what;
    EXPECT_EQ(vrn_test::open_fd_count(), fds) << c.what;
  }

  // The output cannot be created.
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_create_mmap_dump(dump_.c_str(), dir_.file("no/dir/x.rulesdump").c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("open(dumpfile, O_CREAT | O_RDWR, 0644): ", 0),
            0u);
}

// System failures inside the converter and the restore, forced in a child
// process by resource limits: each prints its call's text through perror
// and fails, leaving no file and no mapping behind.
TEST_F(MappedDump, SystemFailuresArePrintedWithTheCallsText) {
  // A file size limit below N + 32 makes ftruncate fail.
  auto r = vrn_test::run_in_child([&]() -> int {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
    _exit(brp_create_mmap_dump(dump_.c_str(), mapped_.c_str()) == -1 ? 0 : 1);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err.rfind("ftruncate(): ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

  // An address space limit below what the process already uses makes every
  // new mapping fail.
  auto no_mappings = [] {
    struct rlimit lim = {1 << 20, RLIM_INFINITY};
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = 1 << 20;
    return setrlimit(RLIMIT_AS, &lim) == 0;
  };
  r = vrn_test::run_in_child([&]() -> int {
    if (!no_mappings()) _exit(2);
    _exit(brp_create_mmap_dump(dump_.c_str(), mapped_.c_str()) == -1 ? 0 : 1);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err.rfind("mmap(): ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);  // only the region dump

  ASSERT_EQ(brp_create_mmap_dump(dump_.c_str(), mapped_.c_str()), 0);
  r = vrn_test::run_in_child([&]() -> int {
    if (!no_mappings()) _exit(2);
    brp_region_release release = nullptr;
    void* m = brp_restore_mmap_dump(mapped_.c_str(), &release);
    _exit(m == nullptr && release == nullptr ? 0 : 1);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err.rfind("mmap(): ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

  // A release that cannot unmap says so. The header before the region is
  // in the private mapping; with its sizes zeroed nothing can be unmapped.
  uint8_t* m = static_cast<uint8_t*>(brp_restore_mmap_dump(mapped_.c_str(), nullptr));
  ASSERT_NE(m, nullptr);
  memset(m - 16, 0, 16);
  testing::internal::CaptureStderr();
  mmapdumpfile_free(m);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("munmap(): ", 0), 0u) << err;
  EXPECT_EQ(munmap(m - 32, kSize + 32), 0);
}

}  // namespace
