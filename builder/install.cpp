#include "builder/install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "builder/mem_file.h"
#include "shared-storage/dumper/dump_format.h"
#include "util/file_lock.h"
#include "util/atomic_file.h"
#include "util/data_files.h"
#include "vrn/dump.h"

namespace vrn::builder {

namespace {

void set_err(std::string* err, const std::string& msg) {
  if (err != nullptr && err->empty()) *err = msg;
}


std::string temp_beside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
}


size_t page_round(size_t n) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// Where converted mapped dumps go. A mapped dump can be used only at the
// address its converter's mapping had, so that address must stay free in
// the processes that map it, this one included (tests and benchmarks convert
// and load in one process). A conversion's own mapping would take the
// highest hole that fits, often a small one between libraries that this
// process's next allocations fill. Instead each conversion runs in a child
// that reserves every free range but one window: windows lie one below the
// other, downwards from the middle of this process's largest free range,
// far from where it maps anything.
constexpr uintptr_t kLowestAddr = 0x10000;
constexpr uintptr_t kHighestAddr = 0x7ffffffff000;  // end of 47-bit user space
constexpr uintptr_t kGiB = uintptr_t{1} << 30;
constexpr uintptr_t kSpare = uintptr_t{256} << 20;  // room for the child's own mappings

uintptr_t window_base() {
  static uintptr_t base = [] {
    FILE* f = fopen("/proc/self/maps", "r");
    uintptr_t prev = kLowestAddr, best_lo = 0, best_hi = 0;
    unsigned long lo, hi;
    char line[4096];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
      if (sscanf(line, "%lx-%lx", &lo, &hi) != 2) continue;
      // Kernel pages above user space ([vsyscall]) end the free ranges.
      if (lo > kHighestAddr) lo = kHighestAddr;
      if (hi > kHighestAddr) hi = kHighestAddr;
      if (lo > prev && lo - prev > best_hi - best_lo) best_lo = prev, best_hi = lo;
      if (hi > prev) prev = hi;
    }
    if (f != nullptr) fclose(f);
    if (prev < kHighestAddr && kHighestAddr - prev > best_hi - best_lo)
      best_lo = prev, best_hi = kHighestAddr;
    return (best_lo + (best_hi - best_lo) / 2) & ~(kGiB - 1);
  }();
  return base;
}

uintptr_t& window_offset() {
  static uintptr_t offset = 0;
  return offset;
}

// In the child: reserves [lo, hi) but for the window.
void reserve_outside(uintptr_t lo, uintptr_t hi, uintptr_t w_lo, uintptr_t w_hi) {
  auto reserve = [](uintptr_t a, uintptr_t b) {
    if (b > a)
      mmap(reinterpret_cast<void*>(a), b - a, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  };
  reserve(lo, hi < w_lo ? hi : w_lo);
  reserve(lo > w_hi ? lo : w_hi, hi);
}

// In the child: reads its own map with plain system calls and reserves
// every free range outside the window.
void reserve_all_but(uintptr_t w_lo, uintptr_t w_hi) {
  static char buf[1 << 20];
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t used = 0;
  for (;;) {
    ssize_t r = read(fd, buf + used, sizeof buf - 1 - used);
    if (r <= 0) break;
    used += static_cast<size_t>(r);
  }
  close(fd);
  buf[used] = '\0';
  uintptr_t prev = kLowestAddr;
  for (char* p = buf; *p != '\0';) {
    char* end = nullptr;
    uintptr_t lo = strtoull(p, &end, 16);
    uintptr_t hi = (end && *end == '-') ? strtoull(end + 1, &end, 16) : 0;
    // Kernel pages above user space ([vsyscall]) end the free ranges.
    if (lo > kHighestAddr) lo = kHighestAddr;
    if (hi > kHighestAddr) hi = kHighestAddr;
    if (lo > prev) reserve_outside(prev, lo, w_lo, w_hi);
    if (hi > prev) prev = hi;
    char* nl = strchr(p, '\n');
    if (nl == nullptr) break;
    p = nl + 1;
  }
  if (prev < kHighestAddr) reserve_outside(prev, kHighestAddr, w_lo, w_hi);
}

}  // namespace

std::string sys_err(const std::string& what) { return what + ": " + strerror(errno); }

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool fsync_path(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool make_dirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = parent_of(dir);
  if (parent != dir && !make_dirs(parent)) return false;
  return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool read_whole_file(const std::string& path, std::string* out, std::string* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err != nullptr) *err = sys_err("cannot open " + path);
    return false;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      if (err != nullptr) *err = sys_err("cannot read " + path);
      close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string DataDir::path(const std::string& rel) const { return root_ + "/" + rel; }

std::string DataDir::rules_rel(RulesPlace place, bool mapped) {
  std::string dir = place == RulesPlace::versioned ? std::string(kVersionedDir) + "/" : "";
  return dir + (mapped ? data_files::kRulesDumpName : data_files::kRulesName);
}

std::string DataDir::pd_database_rel(RulesPlace place) {
  return place == RulesPlace::versioned ? data_files::kPdVersioned : data_files::kPdPlain;
}

std::string DataDir::whitelist_rel(const std::string& application) {
  return application.empty() ? std::string(data_files::kWhitelist)
                             : data_files::kAppWhitelistDir + application + data_files::kAppWhitelistSuffix;
}

std::string DataDir::script_rules_rel(const std::string& file) { return std::string(kScriptRulesDir) + "/" + file; }

bool DataDir::make_lock_file() {
  if (!make_dirs(root_)) return false;
  int fd = open(path(kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

namespace {

// The write lock on the data directory's lock file, held while it lives.
struct WriteLock {
  int fd = -1;
  bool take(const std::string& lock_path, std::string* err) {
    fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      set_err(err, sys_err("open lock file"));
      return false;
    }
    if (lock_whole_file(fd, F_WRLCK) != 0) {
      set_err(err, sys_err("lock"));
      return false;
    }
    return true;
  }
  ~WriteLock() {
    if (fd >= 0) close(fd);  // releases the lock
  }
};

// Runs `write` on `tmp`, flushed, mode 0644; nothing is left on failure.
bool write_temp(const std::string& tmp, const std::function<bool(const std::string&)>& write,
                std::string* err) {
  if (!write(tmp) || !fsync_path(tmp) || chmod(tmp.c_str(), 0644) != 0) {
    set_err(err, "cannot write " + tmp);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool rename_into(const std::string& tmp, const std::string& final_path, std::string* err) {
  if (rename(tmp.c_str(), final_path.c_str()) == 0) return true;
  set_err(err, sys_err("rename to " + final_path));
  unlink(tmp.c_str());
  return false;
}

}  // namespace

bool DataDir::install_region_dump(const std::string& rel,
                                  const std::function<bool(const std::string&)>& write,
                                  std::string* err) {
  std::string final_path = path(rel);
  if (!make_dirs(parent_of(final_path)) || !make_lock_file()) {
    set_err(err, sys_err("cannot prepare " + parent_of(final_path)));
    return false;
  }
  std::string tmp = temp_beside(final_path);
  if (!write_temp(tmp, write, err)) return false;
  WriteLock lock;
  if (!lock.take(path(kLockFile), err)) {
    unlink(tmp.c_str());
    return false;
  }
  return rename_into(tmp, final_path, err);
}

namespace {

// The region's size as the region dump's header gives it, 0 when the `n`
// bytes at `head` hold no whole header: it sizes the converter's window.
uint64_t region_size_of(const void* head, size_t n) {
  RegionDumpHeader h;
  if (n < sizeof h) return 0;
  memcpy(&h, head, sizeof h);
  return h.dump_size;
}

// Converts the region dump at `dump_path` (of a region of `region_size`
// bytes) into a mapped dump written to `out_path`, in a child that leaves
// the converter only the next address window free. True when it succeeded.
bool convert_in_window(const std::string& dump_path, uint64_t region_size, const std::string& out_path,
                       std::string* err) {
  uintptr_t w_size = (page_round(region_size + 32) + kSpare + kGiB - 1) & ~(kGiB - 1);
  uintptr_t w_hi = window_base() - window_offset();
  uintptr_t w_lo = w_hi - w_size;
  window_offset() += w_size;
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    set_err(err, sys_err("fork"));
    return false;
  }
  if (child == 0) {
    reserve_all_but(w_lo, w_hi);
    _exit(brp_create_mmap_dump(dump_path.c_str(), out_path.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A private temporary directory, removed with its owner together with the
// one file the converter leaves in it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr && *t ? t : "/tmp") + "/vrn-rulec-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    unlink(file().c_str());
    rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file() const { return path_ + "/mapped"; }

 private:
  std::string path_;
};

}  // namespace

bool mapped_dump_bytes(const std::string& region_dump, std::string* out, std::string* err) {
  // The converter reads a path and writes its result beside the path it is
  // given, then renames it: the region dump is read from memory, the
  // result lands in a private directory.
  MemFile in;
  if (!in.ok() || !in.write(region_dump)) {
    set_err(err, sys_err("cannot create a memory file"));
    return false;
  }
  ScratchDir dir;
  if (!dir.ok()) {
    set_err(err, sys_err("cannot create a temporary directory"));
    return false;
  }
  if (!convert_in_window(in.path(), region_size_of(region_dump.data(), region_dump.size()), dir.file(), err)) {
    set_err(err, "the converter refused the region dump");
    return false;
  }
  return read_whole_file(dir.file(), out, err);
}

bool DataDir::convert_mapped_dump(const std::string& dump_path, const std::string& tmp, std::string* err) {
  uint64_t region_size = 0;
  {
    int fd = open(dump_path.c_str(), O_RDONLY | O_CLOEXEC);
    RegionDumpHeader head;
    if (fd >= 0 && pread(fd, &head, sizeof head, 0) == static_cast<ssize_t>(sizeof head))
      region_size = region_size_of(&head, sizeof head);
    if (fd >= 0) close(fd);
  }
  if (!convert_in_window(dump_path, region_size, tmp, err) || !fsync_path(tmp) || chmod(tmp.c_str(), 0644) != 0) {
    set_err(err, "cannot convert " + dump_path);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool DataDir::install_mapped_dump(const std::string& rel_dump, const std::string& rel_mapped,
                                  std::string* err) {
  std::string final_path = path(rel_mapped);
  if (!make_dirs(parent_of(final_path))) {
    set_err(err, sys_err("cannot prepare " + parent_of(final_path)));
    return false;
  }
  std::string tmp = temp_beside(final_path);
  if (!convert_mapped_dump(path(rel_dump), tmp, err)) return false;
  return rename_into(tmp, final_path, err);
}

bool DataDir::install_region_forms(const std::string& rel_region, const std::string& rel_mapped,
                                   Forms forms,
                                   const std::function<bool(const std::string&)>& write,
                                   std::string* err) {
  if (!forms.region && !forms.mapped) return true;
  if (!forms.mapped) return install_region_dump(rel_region, write, err);
  // Both files are made in full under temporary names (the mapped dump is
  // converted from the region dump's temporary file) and renamed together
  // under one hold of the write lock: a reader that falls back from the
  // mapped dump to the region dump reads under the lock, so it never meets
  // a region dump newer than the mapped dump it may map next.
  std::string region_final = path(rel_region);
  std::string mapped_final = path(rel_mapped);
  if (!make_dirs(parent_of(region_final)) || !make_dirs(parent_of(mapped_final)) || !make_lock_file()) {
    set_err(err, sys_err("cannot prepare " + parent_of(region_final)));
    return false;
  }
  std::string region_tmp = temp_beside(region_final);
  std::string mapped_tmp = temp_beside(mapped_final);
  if (!write_temp(region_tmp, write, err)) return false;
  if (!convert_mapped_dump(region_tmp, mapped_tmp, err)) {
    unlink(region_tmp.c_str());
    return false;
  }
  WriteLock lock;
  if (!lock.take(path(kLockFile), err)) {
    unlink(region_tmp.c_str());
    unlink(mapped_tmp.c_str());
    return false;
  }
  if (!forms.region) {
    unlink(region_tmp.c_str());
    return rename_into(mapped_tmp, mapped_final, err);
  }
  if (!rename_into(region_tmp, region_final, err)) {
    unlink(mapped_tmp.c_str());
    return false;
  }
  return rename_into(mapped_tmp, mapped_final, err);
}

bool DataDir::install_bytes(const std::string& rel, const std::string& bytes, mode_t mode) {
  std::string final_path = path(rel);
  if (!make_dirs(parent_of(final_path))) return false;
  return write_file_atomically(final_path.c_str(), bytes.data(), bytes.size(), mode);
}

bool DataDir::install_rules(const RulesSpec& spec, RulesPlace place, Forms forms,
                            std::string* err) {
  return install_region_forms(
      rules_rel(place, false), rules_rel(place, true), forms,
      [&](const std::string& p) { return write_rules_dump(spec, p, err); }, err);
}

bool DataDir::install_script_list(const std::vector<ScriptListEntry>& entries, Forms forms,
                                  std::string* err) {
  return install_region_forms(
      script_rules_rel(data_files::kScriptListName), script_rules_rel(data_files::kScriptListDumpName), forms,
      [&](const std::string& p) { return write_script_list_dump(entries, p, err); }, err);
}

bool DataDir::install_script_rules(const std::string& base, const std::vector<RuleSpec>& rules,
                                   Forms forms, std::string* err) {
  return install_region_forms(
      script_rules_rel(base + data_files::kScriptRulesSuffix), script_rules_rel(base + data_files::kScriptRulesDumpSuffix), forms,
      [&](const std::string& p) { return write_script_rules_dump(rules, p, err); }, err);
}

bool DataDir::set_mtime(const std::string& rel, time_t seconds, long nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanoseconds;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path(rel).c_str(), times, 0) == 0;
}

bool DataDir::remove(const std::string& rel) { return unlink(path(rel).c_str()) == 0; }

}  // namespace vrn::builder
