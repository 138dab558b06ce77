// End to end: rule files built and installed by the builder in a temporary
// data directory, loaded through the public interface.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "context/script.h"
#include "rules/global_copy.h"
#include "rules/whitelist.h"
#include "process_counts.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;
using vrn::rule;
using vrn::rules_root;

RulesSpec rules_with_sig(uint64_t sig) {
  RulesSpec s;
  s.db_signature = sig;
  s.func_dict = {{"fopen", {'f', 'd', '@'}}};
  RuleSpec r;
  r.id = sig;
  r.pattern = Pattern{"x+y"};
  s.rules = {r};
  s.chains = {{1, "every", 1, {0}}};
  return s;
}

// Lines of /proc/self/maps, all of them or those naming `dir`.
int count_maps(const std::string& dir = "") { return vrn_test::mappings(dir); }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps freed blocks in quarantine and maps more
// memory while it fills; only the rule files' own mappings are counted then
// (LeakSanitizer checks the heap).
constexpr bool kAllMappingsFlat = false;
#else
constexpr bool kAllMappingsFlat = true;
#endif

class GlobalCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir_.path().c_str()), 0);
    ASSERT_TRUE(data_.make_lock_file());
  }
  void TearDown() override {
    vrn_free_global_copy();
    vrn_free_wl_buffer();
    vrn_set_data_directory(nullptr);
  }
  void install(const RulesSpec& s, RulesPlace place, Forms forms = {}) {
    std::string err;
    ASSERT_TRUE(data_.install_rules(s, place, forms, &err)) << err;
  }
  void set_mtime(RulesPlace place, bool mapped, time_t t) {
    ASSERT_TRUE(data_.set_mtime(DataDir::rules_rel(place, mapped), t));
  }
  void install_pd(int32_t sig) {
    PdDatabase db;
    db.sig = sig;
    db.word_count = 1;
    std::string err;
    ASSERT_TRUE(install_pd_database(db, data_.path(".rules.v2"), &err)) << err;
  }
  void install_whitelist(const std::string& rel, const std::vector<WhitelistRecord>& records) {
    std::string bytes;
    ASSERT_TRUE(make_whitelist_v4(records, &bytes));
    ASSERT_TRUE(data_.install_bytes(rel, bytes));
  }
  static bool whitelisted(const char* script) {
    rules_root* root = vrn::global_copy::root();
    return root != nullptr && map_get_(&root->whitelist.base, script) != nullptr;
  }

  vrn_test::TempDir dir_;
  DataDir data_{dir_.path()};
};

TEST_F(GlobalCopy, ReturnCodes) {
  // 2: no rules file at all.
  EXPECT_EQ(vrn_make_global_copy(nullptr), 2);
  EXPECT_EQ(vrn::global_copy::root(), nullptr);

  // 0: a plain region dump.
  install(rules_with_sig(41), RulesPlace::plain);
  EXPECT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrn_get_current_db_sig(), 41);
  EXPECT_EQ(vrn_get_database_version(), 0);
  EXPECT_STREQ(vrn_get_current_db_path(), data_.path(".rules").c_str());
  vrn_free_global_copy();
  EXPECT_EQ(vrn_get_current_db_sig(), 0);

  // 3: a region without a root, everything released.
  RulesSpec rootless = rules_with_sig(5);
  rootless.without_root = true;
  install(rootless, RulesPlace::plain);
  EXPECT_EQ(vrn_make_global_copy(nullptr), 3);
  EXPECT_EQ(vrn::global_copy::root(), nullptr);
  EXPECT_EQ(vrn::global_copy::region(), nullptr);

  // 2: a damaged region dump.
  install(rules_with_sig(6), RulesPlace::plain);
  std::string bytes;
  ASSERT_TRUE(vrn_test::read_file(data_.path(".rules"), &bytes));
  bytes[bytes.size() - 100] ^= 0x01;
  vrn_test::write_file(data_.path(".rules"), bytes);
  EXPECT_EQ(vrn_make_global_copy(nullptr), 2);

  // Explicit dump path: 0 with the lock file, 1 without it.
  install(rules_with_sig(7), RulesPlace::plain);
  std::string plain = data_.path(".rules");
  global_copy_options opts{plain.c_str(), nullptr};
  EXPECT_EQ(vrn_make_global_copy(&opts), 0);
  EXPECT_EQ(vrn_get_current_db_sig(), 7);
  vrn_free_global_copy();
  std::string missing = data_.path("nothing.rules");
  opts.dump_path = missing.c_str();
  EXPECT_EQ(vrn_make_global_copy(&opts), 2);
  ASSERT_TRUE(data_.remove(kLockFile));
  opts.dump_path = plain.c_str();
  EXPECT_EQ(vrn_make_global_copy(&opts), 1);
  // 2 without the lock file when only region dumps are installed.
  EXPECT_EQ(vrn_make_global_copy(nullptr), 2);
}

// 1 and 4 change nothing: a copy loaded before stays in use.
TEST_F(GlobalCopy, ExplicitPathFailuresKeepTheLoadedCopy) {
  install(rules_with_sig(8), RulesPlace::plain);
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  ASSERT_TRUE(data_.remove(kLockFile));
  std::string plain = data_.path(".rules");
  global_copy_options opts{plain.c_str(), nullptr};
  EXPECT_EQ(vrn_make_global_copy(&opts), 1);
  EXPECT_EQ(vrn_get_current_db_sig(), 8);
  ASSERT_NE(vrn::global_copy::func_dict(), nullptr);
}

// The read lock fails (4) when waiting for it would deadlock: a child holds
// the write lock on the lock file and waits for a lock this process holds.
TEST_F(GlobalCopy, FailedLockWithExplicitPathIsFour) {
  install(rules_with_sig(9), RulesPlace::plain);
  std::string other = data_.path("other.lock");
  int ofd = open(other.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(ofd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(ofd, F_SETLK, &fl), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int lfd = open(data_.path(kLockFile).c_str(), O_RDWR);
    struct flock w {};
    w.l_type = F_WRLCK;
    w.l_whence = SEEK_SET;
    if (lfd < 0 || fcntl(lfd, F_SETLK, &w) != 0) _exit(1);
    int cfd = open(other.c_str(), O_RDWR);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    fcntl(cfd, F_SETLKW, &w);  // waits for the parent's lock
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Wait until the child is asleep on the parent's lock.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream locks("/proc/locks");
    std::string all((std::istreambuf_iterator<char>(locks)), std::istreambuf_iterator<char>());
    if (all.find("-> POSIX") != std::string::npos &&
        all.find(" " + std::to_string(child) + " ") != std::string::npos)
      break;
    usleep(1000);
  }
  std::string plain = data_.path(".rules");
  global_copy_options opts{plain.c_str(), nullptr};
  EXPECT_EQ(vrn_make_global_copy(&opts), 4);
  EXPECT_EQ(vrn::global_copy::root(), nullptr);
  close(ofd);  // lets the child finish
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(GlobalCopy, CandidateChosenByModificationSeconds) {
  install(rules_with_sig(1), RulesPlace::versioned);
  install(rules_with_sig(2), RulesPlace::plain);
  struct Case {
    time_t a, b;
    long a_ns, b_ns;
    int64_t sig;
  };
  const Case cases[] = {
      {1000, 1000, 0, 0, 1},          // equal seconds: versioned
      {1000, 1000, 0, 999999999, 1},  // only whole seconds count
      {999, 1000, 0, 0, 2},           // versioned older: plain
      {1001, 1000, 0, 0, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(data_.set_mtime(DataDir::rules_rel(RulesPlace::versioned, false), c.a, c.a_ns));
    ASSERT_TRUE(data_.set_mtime(DataDir::rules_rel(RulesPlace::plain, false), c.b, c.b_ns));
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrn_get_current_db_sig(), c.sig) << c.a << " " << c.b;
    std::string chosen = data_.path(DataDir::rules_rel(c.sig == 1 ? RulesPlace::versioned : RulesPlace::plain, false));
    EXPECT_STREQ(vrn_get_current_db_path(), chosen.c_str());
    vrn_free_global_copy();
  }
  // Only the versioned one.
  ASSERT_TRUE(data_.remove(DataDir::rules_rel(RulesPlace::plain, false)));
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrn_get_current_db_sig(), 1);
}

// The mapped dump is made from other rules than the region dump beside it,
// so the signature tells which one was loaded.
TEST_F(GlobalCopy, MappedDumpUsedWhenAtLeastAsNew) {
  install(rules_with_sig(10), RulesPlace::plain);
  install(rules_with_sig(20), RulesPlace::plain, Forms{false, true});
  const std::pair<time_t, int64_t> cases[] = {{5000, 20}, {4999, 10}, {5001, 20}};
  for (auto [dump_time, sig] : cases) {
    set_mtime(RulesPlace::plain, false, 5000);
    set_mtime(RulesPlace::plain, true, dump_time);
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrn_get_current_db_sig(), sig) << dump_time;
    vrn_free_global_copy();
  }
  // Mapped dumps need no lock file.
  set_mtime(RulesPlace::plain, true, 5000);
  ASSERT_TRUE(data_.remove(kLockFile));
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrn_get_current_db_sig(), 20);
  vrn_free_global_copy();
  // A mapped dump that does not restore falls back to the region dump (which
  // needs the lock file again).
  ASSERT_TRUE(data_.make_lock_file());
  ASSERT_TRUE(data_.install_bytes(DataDir::rules_rel(RulesPlace::plain, true), "garbage"));
  set_mtime(RulesPlace::plain, true, 6000);
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrn_get_current_db_sig(), 10);
}

// The dump file truncated in place while mapped (an installer that writes
// over the file instead of renaming): the copy is released without reading
// the lost pages, which would kill the process with SIGBUS.
TEST_F(GlobalCopy, ReleasedAfterTheMappedDumpIsTruncatedInPlace) {
  install(rules_with_sig(30), RulesPlace::plain, Forms{true, true});
  const std::string mapped = data_.path(DataDir::rules_rel(RulesPlace::plain, true));
  vrn_test::ChildResult c = vrn_test::run_in_child([&] {
    if (vrn_make_global_copy(nullptr) != 0 || vrn_get_current_db_sig() != 30) return 3;
    if (vrn_test::mappings(mapped) == 0) return 4;
    if (truncate(mapped.c_str(), 0) != 0) return 5;
    vrn_free_global_copy();
    return vrn_test::mappings(mapped) != 0 ? 6 : 0;
  });
  EXPECT_EQ(c.exit_status, 0) << c.err;
  EXPECT_EQ(c.term_signal, 0);
}

TEST_F(GlobalCopy, WhitelistOfTheApplication) {
  install(rules_with_sig(3), RulesPlace::plain);
  install_whitelist("rules_whitelist", {{"/default.php", {5}}});
  install_whitelist("applications/shop_rules_whitelist", {{"/shop.php", {6}}});
  struct Case {
    const char* app;
    bool is_default, is_shop;
  };
  const Case cases[] = {
      {nullptr, true, false}, {"-1", true, false},    {"-1x", true, false},
      {"shop", false, true},  {"blog", false, false},  // missing file: empty, no fallback
  };
  for (const Case& c : cases) {
    global_copy_options opts{nullptr, c.app};
    ASSERT_EQ(vrn_make_global_copy(&opts), 0);
    EXPECT_EQ(whitelisted("/default.php"), c.is_default) << (c.app ? c.app : "null");
    EXPECT_EQ(whitelisted("/shop.php"), c.is_shop) << (c.app ? c.app : "null");
    vrn_free_global_copy();
  }
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);  // null options: default file
  EXPECT_TRUE(whitelisted("/default.php"));
  // Whatever the dump held in the whitelist member is discarded.
  vrn_free_global_copy();
  RulesSpec junk = rules_with_sig(4);
  junk.fill_whitelist = true;
  install(junk, RulesPlace::plain);
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_TRUE(whitelisted("/default.php"));
  EXPECT_FALSE(whitelisted("/shop.php"));
}

// With no map of its own, setting the current script finds its entry in the
// loaded copy's whitelist; with nothing loaded there is none.
TEST_F(GlobalCopy, CurrentScriptWhitelistFromLoadedCopy) {
  install(rules_with_sig(3), RulesPlace::plain);
  install_whitelist("rules_whitelist", {{"/srv/w.php", {5}}});
  vrn_set_cur_php_fname("/srv/w.php", nullptr, 1);
  EXPECT_EQ(vrn::context::cur_script_whitelist(), nullptr);
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  vrn_set_cur_php_fname("/srv/w.php", nullptr, 1);
  const void* entry = vrn::context::cur_script_whitelist();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry, vrn::load_ptr(map_get_(&vrn::global_copy::root()->whitelist.base, "/srv/w.php")));
  EXPECT_TRUE(vrn::whitelist_exempts(entry, 5));
  EXPECT_FALSE(vrn::whitelist_exempts(entry, 6));
  vrn_set_cur_php_fname("/srv/other.php", nullptr, 1);
  EXPECT_EQ(vrn::context::cur_script_whitelist(), nullptr);
  vrn_set_cur_php_fname(nullptr, nullptr, 0);
}

TEST_F(GlobalCopy, PdDatabaseMode) {
  install(rules_with_sig(11), RulesPlace::plain);
  install(rules_with_sig(12), RulesPlace::versioned);
  install_pd(-5);
  install_whitelist("rules_whitelist", {{"/w.php", {1}}});
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrn_get_database_version(), 1);
  EXPECT_EQ(vrn_get_current_db_sig(), int64_t{-5});
  EXPECT_EQ(vrn::global_copy::func_dict(), nullptr);
  EXPECT_EQ(vrn::global_copy::aux_func_dict(), nullptr);
  EXPECT_EQ(vrn::global_copy::target_map(), nullptr);
  EXPECT_EQ(vrn::global_copy::region(), nullptr);
  ASSERT_NE(vrn::global_copy::root(), nullptr);
  EXPECT_EQ(vrn::global_copy::root()->rules, nullptr);
  EXPECT_TRUE(whitelisted("/w.php"));
  EXPECT_STREQ(vrn_get_current_db_path(), data_.path(".rules.v2").c_str());
  vrn_free_global_copy();
  EXPECT_EQ(vrn_get_current_db_sig(), 0);
  // An explicit dump path bypasses the pd database.
  std::string plain = data_.path(".rules");
  global_copy_options opts{plain.c_str(), nullptr};
  ASSERT_EQ(vrn_make_global_copy(&opts), 0);
  EXPECT_EQ(vrn_get_database_version(), 0);
  EXPECT_EQ(vrn_get_current_db_sig(), 11);
  EXPECT_NE(vrn::global_copy::func_dict(), nullptr);
}

// A child holds the write lock on the lock file: the load of a region dump
// waits for it, the load of a mapped dump does not.
TEST_F(GlobalCopy, WriterLockDelaysRegionDumpReader) {
  install(rules_with_sig(13), RulesPlace::plain);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(data_.path(kLockFile).c_str(), O_RDWR);
    struct flock w {};
    w.l_type = F_WRLCK;
    w.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &w) != 0) _exit(1);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (read(release[0], &c, 1) != 1) _exit(1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::atomic<bool> done{false};
  auto load = std::async(std::launch::async, [&] {
    int rc = vrn_make_global_copy(nullptr);
    done = true;
    return rc;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the region dump was read while a writer held the lock";
  ASSERT_EQ(write(release[1], "x", 1), 1);
  EXPECT_EQ(load.get(), 0);
  EXPECT_EQ(vrn_get_current_db_sig(), 13);
  int status = 0;
  waitpid(child, &status, 0);
  vrn_free_global_copy();

  // With a mapped dump the load goes ahead under a held write lock.
  install(rules_with_sig(14), RulesPlace::plain, Forms{false, true});
  pid_t child2 = fork();
  ASSERT_GE(child2, 0);
  if (child2 == 0) {
    int fd = open(data_.path(kLockFile).c_str(), O_RDWR);
    struct flock w {};
    w.l_type = F_WRLCK;
    w.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &w) != 0) _exit(1);
    char x = 'x';
    if (write(ready[1], &x, 1) != 1) _exit(1);
    if (read(release[0], &x, 1) != 1) _exit(1);
    _exit(0);
  }
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrn_get_current_db_sig(), 14);
  // The child still holds the lock: the load did not wait for it.
  int probe_fd = open(data_.path(kLockFile).c_str(), O_RDONLY);
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(probe_fd, F_GETLK, &probe), 0);
  EXPECT_EQ(probe.l_type, F_WRLCK);
  EXPECT_EQ(probe.l_pid, child2);
  close(probe_fd);
  ASSERT_EQ(write(release[1], "x", 1), 1);
  waitpid(child2, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// Every pattern the loader's walk reaches loses the character tables it was
// compiled with; the script pattern (not walked) keeps them.
TEST_F(GlobalCopy, ByteOrderWalkResetsReachedPatterns) {
  const unsigned char* tables = builder_pcre_tables();
  Pattern own{"a+b", 0, false, true};
  Pattern own_studied{"c+d", 0, true, true};
  RulesSpec s = rules_with_sig(15);
  s.param_patterns = {{own_studied, 0, 0}};
  RuleSpec fp_entry;
  fp_entry.pattern = own;
  RuleSpec r;
  r.pattern = own_studied;
  r.param_any = {2, std::nullopt, std::nullopt, own};
  r.param0 = {2, std::nullopt, std::nullopt, own};
  r.param1 = {1, std::string("x"), std::nullopt, own};  // kind 1: not walked
  r.script_pattern = own;
  r.fp.keys = {{"***", {fp_entry}}};
  s.rules = {r};
  s.fp.keys = {{"/a.php", {fp_entry}}};
  install(s, RulesPlace::plain);
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);

  auto names_tables = [&](const void* code, int32_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(code);
    for (int32_t i = 0; i + 8 <= size; ++i)
      if (vrn::load_ptr(p + i) == tables) return true;
    return false;
  };
  rules_root* root = vrn::global_copy::root();
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(names_tables(root->param_patterns->pattern, root->param_patterns->pattern_size));
  rule* lr = root->rules;
  EXPECT_FALSE(names_tables(lr->pattern, lr->pattern_size));
  EXPECT_FALSE(names_tables(lr->param_any.pattern, lr->param_any.pattern_size));
  EXPECT_FALSE(names_tables(lr->param0.pattern, lr->param0.pattern_size));
  EXPECT_TRUE(names_tables(lr->param1.pattern, lr->param1.pattern_size));
  EXPECT_TRUE(names_tables(lr->script_pattern, lr->script_pattern_size));
  rule* own_fp = vrn::fp_bucket(&lr->fp, 0);
  ASSERT_NE(own_fp, nullptr);
  EXPECT_FALSE(names_tables(own_fp->pattern, own_fp->pattern_size));
  rule* global_fp = vrn::fp_bucket(&root->fp, 0);
  ASSERT_NE(global_fp, nullptr);
  EXPECT_FALSE(names_tables(global_fp->pattern, global_fp->pattern_size));
  // The studied pattern still runs with its stored study data.
  int ov[30];
  EXPECT_GE(pcre_exec(static_cast<pcre*>(lr->pattern), static_cast<pcre_extra*>(lr->pattern_extra),
                      "xccd", 4, 0, 0, ov, 30), 0);
}

// A mapped dump carries no checksum: a damaged link inside it is not
// followed; the dump is passed over for the region dump beside it, which
// needs the lock file. A mapped dump whose pointer 0 is null has no root.
TEST_F(GlobalCopy, DamagedMappedDumpIsRefused) {
  install(rules_with_sig(16), RulesPlace::plain, Forms{true, true});
  std::string rel = DataDir::rules_rel(RulesPlace::plain, true);
  set_mtime(RulesPlace::plain, false, 1000);  // the mapped dump is newer
  std::string bytes;
  ASSERT_TRUE(vrn_test::read_file(data_.path(rel), &bytes));
  auto file_off = [&](uint64_t addr) { return addr - vrn::load_u64(bytes.data() + 8); };
  // Region header at file offset 32; its pointer table word at 32 + 24.
  const uint64_t table_word = 32 + 24;
  uint64_t table = vrn::load_u64(bytes.data() + table_word);
  uint64_t root = vrn::load_u64(bytes.data() + file_off(table));
  uint64_t chain = vrn::load_u64(bytes.data() + file_off(root) + 104);
  uint64_t ref = vrn::load_u64(bytes.data() + file_off(chain) + 24);
  const uint64_t outside = 0x4141414141414141ULL;
  struct Case {
    const char* what;
    uint64_t file_offset, value;
    int with_lock, without_lock;
  };
  const Case cases[] = {
      {"intact", 0, 0, 0, 0},
      {"rules list", file_off(root) + 96, outside, 0, 2},
      {"param_patterns list", file_off(root), outside, 0, 2},
      {"chains list", file_off(root) + 104, outside, 0, 2},
      {"rule_refs list", file_off(chain) + 24, outside, 0, 2},
      {"referenced rule", file_off(ref), outside, 0, 2},
      {"pointer table", table_word, outside, 0, 2},
      {"root", file_off(table), outside, 0, 2},
      {"null root", file_off(table), 0, 3, 3},
  };
  for (const Case& c : cases) {
    std::string damaged = bytes;
    if (c.file_offset != 0) vrn::store_u64(damaged.data() + c.file_offset, c.value);
    ASSERT_TRUE(data_.install_bytes(rel, damaged));
    for (bool lock : {true, false}) {
      if (lock) ASSERT_TRUE(data_.make_lock_file());
      else ASSERT_TRUE(data_.remove(kLockFile));
      int expected = lock ? c.with_lock : c.without_lock;
      EXPECT_EQ(vrn_make_global_copy(nullptr), expected) << c.what << " lock " << lock;
      if (expected == 0) {
        EXPECT_EQ(vrn_get_current_db_sig(), 16) << c.what;
      } else {
        EXPECT_EQ(vrn::global_copy::root(), nullptr) << c.what;
      }
      vrn_free_global_copy();
    }
  }

  // A damaged copy loaded over a good one (the versioned pair, mapped at an
  // address of its own): the good one is released too.
  std::string damaged = bytes;
  vrn::store_u64(damaged.data() + file_off(root) + 96, outside);
  ASSERT_TRUE(data_.install_bytes(rel, damaged));
  install(rules_with_sig(19), RulesPlace::versioned, Forms{true, true});
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  ASSERT_EQ(vrn_get_current_db_sig(), 19);
  ASSERT_GT(count_maps(dir_.path()), 0);
  set_mtime(RulesPlace::versioned, false, 500);  // now the plain pair is newer
  ASSERT_TRUE(data_.remove(kLockFile));
  EXPECT_EQ(vrn_make_global_copy(nullptr), 2);
  EXPECT_EQ(vrn::global_copy::root(), nullptr);
  EXPECT_EQ(count_maps(dir_.path()), 0);
}

TEST_F(GlobalCopy, RepeatedLoadsKeepTheMappingCountFlat) {
  install(rules_with_sig(17), RulesPlace::plain, Forms{true, true});
  install(rules_with_sig(18), RulesPlace::versioned);
  install_whitelist("rules_whitelist", {{"/w.php", {1, 2}}, {"", {3}}});
  ASSERT_TRUE(data_.install_script_list({{"*", "star"}}, Forms{true, true}));
  ASSERT_TRUE(data_.install_script_rules("star", {RuleSpec{}}, Forms{true, true}));
  set_mtime(RulesPlace::versioned, false, 100);  // the plain pair is newer
  int key = 0;
  // mapped: how many of the rule files are in use as mapped dumps.
  auto cycle = [&](int expected_sig, int mapped) {
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    ASSERT_EQ(vrn_get_current_db_sig(), expected_sig);
    ASSERT_NE(vrn_get_script_rules("*", &key), nullptr);
    ASSERT_EQ(count_maps(dir_.path()), mapped);
    vrn_free_global_copy();
    ASSERT_EQ(count_maps(dir_.path()), 0);
  };
  auto cycles = [&](int n, int expected_sig, int mapped) {
    cycle(expected_sig, mapped);
    int before = count_maps();
    for (int i = 0; i < n; ++i) cycle(expected_sig, mapped);
    if (kAllMappingsFlat) {
      EXPECT_EQ(count_maps(), before);
    }
  };
  // Mapped dumps of the rules, the script list and the script rules.
  cycles(2000, 17, 3);
  // Region dumps only.
  ASSERT_TRUE(data_.remove(DataDir::rules_rel(RulesPlace::plain, true)));
  ASSERT_TRUE(data_.remove(std::string(kScriptRulesDir) + "/autorules.slistdump"));
  ASSERT_TRUE(data_.remove(std::string(kScriptRulesDir) + "/star.sruledump"));
  cycles(1000, 17, 0);
  // pd database mode.
  install_pd(-5);
  cycles(1000, -5, 1);
}

// The reason a load gives the host, one case per cause: the result code and
// the text of vrn_last_load_error, with "D" standing for the data directory.
TEST(LoadError, NamesTheCause) {
  struct Case {
    const char* what;
    std::function<void(DataDir&)> setup;
    int result;
    const char* text;  // "D" is replaced by the data directory
  };
  auto rules = [](DataDir& d) {
    std::string err;
    ASSERT_TRUE(d.install_rules(rules_with_sig(3), RulesPlace::plain, {}, &err)) << err;
  };
  auto damage = [](const std::string& path, const std::function<void(std::string&)>& edit) {
    std::string bytes;
    ASSERT_TRUE(vrn_test::read_file(path, &bytes));
    edit(bytes);
    vrn_test::write_file(path, bytes);
  };
  auto pd = [](DataDir& d) {
    PdDatabase db;
    db.word_count = 1;
    std::string err;
    ASSERT_TRUE(install_pd_database(db, d.path(".rules.v2"), &err)) << err;
  };
  const Case cases[] = {
      {"loaded", rules, 0, ""},
      {"pd database loaded", pd, 0, ""},
      {"missing directory",
       [](DataDir& d) {
         ASSERT_TRUE(d.remove(kLockFile));
         ASSERT_EQ(rmdir(d.root().c_str()), 0);
       },
       2,
       "data directory D: No such file or directory"},
      {"empty directory", [](DataDir& d) { ASSERT_TRUE(d.remove(kLockFile)); }, 2, "data directory D is empty"},
      {"only the lock file", [](DataDir&) {}, 2,
       "no rules installed: neither D/sigs/PA_RULES_VERSION/.rules nor D/.rules exists"},
      {"damaged region dump header",
       [&](DataDir& d) {
         rules(d);
         damage(d.path(".rules"), [](std::string& b) { b[0] = 27; });
       },
       2, "rules D/.rules: damaged: kind not 28"},
      {"damaged region bytes",
       [&](DataDir& d) {
         rules(d);
         damage(d.path(".rules"), [](std::string& b) { b[b.size() - 100] ^= 1; });
       },
       2, "rules D/.rules: damaged: checksum mismatch"},
      {"truncated region dump",
       [&](DataDir& d) {
         rules(d);
         damage(d.path(".rules"), [](std::string& b) { b.resize(b.size() / 2); });
       },
       2, "rules D/.rules: damaged: file shorter than its table and region"},
      {"truncated pd database, no region dump",
       [&](DataDir& d) {
         pd(d);
         damage(d.path(".rules.v2"), [](std::string& b) { b.resize(40); });
       },
       2,
       "no rules installed: neither D/sigs/PA_RULES_VERSION/.rules nor D/.rules exists; "
       "pd database D/.rules.v2: damaged: shorter than the header"},
      {"rootless region",
       [](DataDir& d) {
         RulesSpec s = rules_with_sig(4);
         s.without_root = true;
         std::string err;
         ASSERT_TRUE(d.install_rules(s, RulesPlace::plain, {}, &err)) << err;
       },
       3, "rules D/.rules: holds no root (pointer 0 is null)"},
      {"no lock file",
       [&](DataDir& d) {
         rules(d);
         ASSERT_TRUE(d.remove(kLockFile));
       },
       2, "lock file D/.vrn-lock: cannot open: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrn_test::TempDir dir;
    DataDir data(dir.path() + "/data");
    ASSERT_TRUE(make_dirs(data.root()));
    ASSERT_TRUE(data.make_lock_file());
    c.setup(data);
    ASSERT_EQ(vrn_set_data_directory(data.root().c_str()), 0);
    EXPECT_EQ(vrn_make_global_copy(nullptr), c.result);
    std::string want = c.text;
    for (size_t at = 0; (at = want.find('D', at)) != std::string::npos; at += data.root().size())
      want.replace(at, 1, data.root());
    EXPECT_EQ(vrn_last_load_error(), want);
    vrn_free_global_copy();
    vrn_set_data_directory(nullptr);
  }
}

// A rule file the worker may not read. As root the load runs in a child that
// has given up root, so that the file's mode applies.
TEST(LoadError, PermissionDenied) {
  vrn_test::TempDir dir;
  DataDir data(dir.path());
  std::string err;
  ASSERT_TRUE(data.install_rules(rules_with_sig(3), RulesPlace::plain, {}, &err)) << err;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(data.path(".rules").c_str(), 0), 0);
  vrn_test::ChildResult r = vrn_test::run_in_child([&] {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    if (vrn_set_data_directory(data.root().c_str()) != 0) return 3;
    int rc = vrn_make_global_copy(nullptr);
    printf("%d %s", rc, vrn_last_load_error());
    vrn_free_global_copy();
    return 0;
  });
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "2 rules " + data.path(".rules") + ": cannot open: Permission denied");
}

}  // namespace
