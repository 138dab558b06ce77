#include "builder/rule_source_install.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builder/install.h"
#include "util/file_lock.h"

namespace vrn::builder {

namespace {

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string sys(const std::string& what) { return what + ": " + strerror(errno); }

bool write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void fsync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

bool install_staged(const std::string& root, const std::vector<StagedFile>& files, std::string* err) {
  const std::string suffix = ".rulec-tmp." + std::to_string(getpid());
  std::vector<std::string> temps, finals;
  auto drop_temps = [&] {
    for (const std::string& t : temps) unlink(t.c_str());
  };
  if (!make_dirs(root)) {
    *err = sys("cannot create " + root);
    return false;
  }
  const std::string lock_path = root + "/" + kLockFile;
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    *err = sys("cannot open " + lock_path);
    return false;
  }

  // 1. Every file in full under its temporary name.
  for (const StagedFile& f : files) {
    std::string final_path = root + "/" + f.rel;
    if (!make_dirs(parent_of(final_path))) {
      *err = sys("cannot create " + parent_of(final_path));
      drop_temps();
      close(lock_fd);
      return false;
    }
    std::string tmp = final_path + suffix;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      *err = sys("cannot create " + tmp);
      drop_temps();
      close(lock_fd);
      return false;
    }
    temps.push_back(tmp);
    finals.push_back(final_path);
    bool ok = write_all(fd, f.bytes) && fsync(fd) == 0 && fchmod(fd, f.mode) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok) {
      errno = saved;
      *err = sys("cannot write " + tmp);
      drop_temps();
      close(lock_fd);
      return false;
    }
  }

  // 2. The renames, in order, under the write lock. The file each rename
  // replaces is kept under a second name until all renames are done, so a
  // failed rename can put the earlier ones back.
  if (lock_whole_file(lock_fd, F_WRLCK) != 0) {
    *err = sys("cannot lock " + lock_path);
    drop_temps();
    close(lock_fd);
    return false;
  }
  const std::string keep_suffix = ".rulec-old." + std::to_string(getpid());
  std::vector<std::string> kept;  // "" when there was no file before
  bool ok = true;
  size_t done = 0;
  for (; done < finals.size(); done++) {
    std::string keep = finals[done] + keep_suffix;
    unlink(keep.c_str());
    if (link(finals[done].c_str(), keep.c_str()) == 0) {
      kept.push_back(keep);
    } else if (errno == ENOENT) {
      kept.push_back("");
    } else {
      *err = sys("cannot keep the old " + finals[done]);
      ok = false;
      break;
    }
    if (rename(temps[done].c_str(), finals[done].c_str()) != 0) {
      *err = sys("cannot rename " + temps[done] + " to " + finals[done]);
      if (!kept.back().empty()) unlink(kept.back().c_str());
      kept.pop_back();
      ok = false;
      break;
    }
  }
  if (!ok) {
    for (size_t i = done; i-- > 0;) {
      if (kept[i].empty())
        unlink(finals[i].c_str());
      else
        rename(kept[i].c_str(), finals[i].c_str());
    }
    for (size_t i = done; i < temps.size(); i++) unlink(temps[i].c_str());
  } else {
    for (const std::string& k : kept)
      if (!k.empty()) unlink(k.c_str());
  }
  for (const std::string& f : finals) fsync_dir(parent_of(f));
  close(lock_fd);  // releases the lock
  return ok;
}

}  // namespace vrn::builder
