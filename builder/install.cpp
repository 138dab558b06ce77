#include "builder/install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "util/atomic_file.h"
#include "util/coding.h"
#include "vrn/dump.h"

namespace vrn::builder {

namespace {

void set_err(std::string* err, const std::string& msg) {
  if (err != nullptr && err->empty()) *err = msg;
}

std::string sys_err(const std::string& what) { return what + ": " + strerror(errno); }

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string temp_beside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

bool fsync_path(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Address ranges of the mapped dumps this process has made. While a new one
// is converted they are reserved, so the converter's own mapping (whose
// address the file records) lands elsewhere.
struct Range {
  void* addr;
  size_t len;
};
std::vector<Range>& made_ranges() {
  static std::vector<Range> ranges;
  return ranges;
}

size_t page_round(size_t n) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

bool make_dirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = parent_of(dir);
  if (parent != dir && !make_dirs(parent)) return false;
  return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string DataDir::path(const std::string& rel) const { return root_ + "/" + rel; }

std::string DataDir::rules_rel(RulesPlace place, bool mapped) {
  std::string dir = place == RulesPlace::versioned ? std::string(kVersionedDir) + "/" : "";
  return dir + (mapped ? ".rulesdump" : ".rules");
}

bool DataDir::make_lock_file() {
  if (!make_dirs(root_)) return false;
  int fd = open(path(kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool DataDir::install_region_dump(const std::string& rel,
                                  const std::function<bool(const std::string&)>& write,
                                  std::string* err) {
  std::string final_path = path(rel);
  if (!make_dirs(parent_of(final_path)) || !make_lock_file()) {
    set_err(err, sys_err("cannot prepare " + parent_of(final_path)));
    return false;
  }
  std::string tmp = temp_beside(final_path);
  if (!write(tmp) || !fsync_path(tmp) || chmod(tmp.c_str(), 0644) != 0) {
    set_err(err, "cannot write " + tmp);
    unlink(tmp.c_str());
    return false;
  }
  int lock_fd = open(path(kLockFile).c_str(), O_RDWR | O_CLOEXEC);
  if (lock_fd < 0) {
    set_err(err, sys_err("open lock file"));
    unlink(tmp.c_str());
    return false;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  int rc;
  do {
    rc = fcntl(lock_fd, F_SETLKW, &fl);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    set_err(err, sys_err("lock"));
    close(lock_fd);
    unlink(tmp.c_str());
    return false;
  }
  bool ok = rename(tmp.c_str(), final_path.c_str()) == 0;
  if (!ok) set_err(err, sys_err("rename to " + final_path));
  close(lock_fd);  // releases the lock
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool DataDir::install_mapped_dump(const std::string& rel_dump, const std::string& rel_mapped,
                                  std::string* err) {
  std::string final_path = path(rel_mapped);
  if (!make_dirs(parent_of(final_path))) {
    set_err(err, sys_err("cannot prepare " + parent_of(final_path)));
    return false;
  }
  std::string tmp = temp_beside(final_path);
  // The conversion runs in a child process that first reserves a large
  // stretch of free address space and the ranges of earlier conversions, so
  // its mapping (whose address the file records) lies away from where this
  // process maps and allocates next, and apart from the other mapped dumps.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    set_err(err, sys_err("fork"));
    return false;
  }
  if (child == 0) {
    for (const Range& r : made_ranges())
      mmap(r.addr, r.len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
           MAP_FIXED_NOREPLACE, -1, 0);
    mmap(nullptr, size_t{1} << 36, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    _exit(brp_create_mmap_dump(path(rel_dump).c_str(), tmp.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int rc = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
  if (rc != 0) {
    set_err(err, "cannot convert " + path(rel_dump));
    unlink(tmp.c_str());
    return false;
  }
  // Remember where this file maps.
  int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned char header[32];
  if (fd >= 0 && pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
    uint64_t addr = load_u64(header + 8);
    uint64_t len = load_u64(header + 16) + load_u64(header + 24);
    made_ranges().push_back({reinterpret_cast<void*>(addr), page_round(len)});
  }
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  if (chmod(tmp.c_str(), 0644) != 0 || rename(tmp.c_str(), final_path.c_str()) != 0) {
    set_err(err, sys_err("rename to " + final_path));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool DataDir::install_bytes(const std::string& rel, const std::string& bytes, mode_t mode) {
  std::string final_path = path(rel);
  if (!make_dirs(parent_of(final_path))) return false;
  return write_file_atomically(final_path.c_str(), bytes.data(), bytes.size(), mode);
}

bool DataDir::install_region_forms(const std::string& rel_region, const std::string& rel_mapped,
                                   Forms forms,
                                   const std::function<bool(const std::string&)>& write,
                                   std::string* err) {
  if (!forms.region && !forms.mapped) return true;
  std::string rel_dump = rel_region;
  if (!forms.region) {
    // Only the mapped form: convert from a region dump that is not installed.
    rel_dump = rel_region + ".build." + std::to_string(getpid());
    if (!make_dirs(parent_of(path(rel_dump)))) return false;
    if (!write(path(rel_dump))) {
      set_err(err, "cannot write " + path(rel_dump));
      unlink(path(rel_dump).c_str());
      return false;
    }
  } else if (!install_region_dump(rel_region, write, err)) {
    return false;
  }
  bool ok = !forms.mapped || install_mapped_dump(rel_dump, rel_mapped, err);
  if (!forms.region) unlink(path(rel_dump).c_str());
  return ok;
}

bool DataDir::install_rules(const RulesSpec& spec, RulesPlace place, Forms forms,
                            std::string* err) {
  return install_region_forms(
      rules_rel(place, false), rules_rel(place, true), forms,
      [&](const std::string& p) { return write_rules_dump(spec, p, err); }, err);
}

bool DataDir::install_script_list(const std::vector<ScriptListEntry>& entries, Forms forms,
                                  std::string* err) {
  std::string dir = std::string(kScriptRulesDir) + "/";
  return install_region_forms(
      dir + "autorules.slist", dir + "autorules.slistdump", forms,
      [&](const std::string& p) { return write_script_list_dump(entries, p, err); }, err);
}

bool DataDir::install_script_rules(const std::string& base, const std::vector<RuleSpec>& rules,
                                   Forms forms, std::string* err) {
  std::string dir = std::string(kScriptRulesDir) + "/";
  return install_region_forms(
      dir + base + ".srule", dir + base + ".sruledump", forms,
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
