#include "builder/rule_source_install.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "builder/install.h"
#include "builder/rule_source.h"
#include "util/data_files.h"
#include "util/file_lock.h"

namespace vrn::builder {

namespace {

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

// An open descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; false (with errno) when the close fails.
  bool close_now() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// The install's temporary files, each beside its target. Those not renamed
// into place are removed with their owner.
class TempFiles {
 public:
  ~TempFiles() {
    for (size_t i = renamed_; i < temps_.size(); i++) unlink(temps_[i].c_str());
  }
  void add(std::string tmp) { temps_.push_back(std::move(tmp)); }
  const std::string& at(size_t i) const { return temps_[i]; }
  // The first n are in place: nothing is left to remove of them.
  void set_renamed(size_t n) { renamed_ = n; }

 private:
  std::vector<std::string> temps_;
  size_t renamed_ = 0;
};

// The files that the renames replace, each kept under a second name until
// every rename is done. Unless commit() was called, the owner puts them
// back: it undoes the renames made so far, newest first.
class Replaced {
 public:
  explicit Replaced(std::string suffix) : suffix_(std::move(suffix)) {}
  ~Replaced() {
    if (committed_) {
      for (const Entry& e : entries_)
        if (e.had_old) unlink(e.keep.c_str());
      return;
    }
    for (size_t i = entries_.size(); i-- > 0;) {
      const Entry& e = entries_[i];
      if (e.had_old)
        rename(e.keep.c_str(), e.final_path.c_str());
      else
        unlink(e.final_path.c_str());
    }
  }
  // Keeps the file at `final_path` (if any) and renames `tmp` over it.
  bool replace(const std::string& tmp, const std::string& final_path, std::string* err) {
    Entry e{final_path, final_path + suffix_, true};
    unlink(e.keep.c_str());
    if (link(final_path.c_str(), e.keep.c_str()) != 0) {
      if (errno != ENOENT) {
        *err = sys_err("cannot keep the old " + final_path);
        return false;
      }
      e.had_old = false;
    }
    if (rename(tmp.c_str(), final_path.c_str()) != 0) {
      *err = sys_err("cannot rename " + tmp + " to " + final_path);
      if (e.had_old) unlink(e.keep.c_str());
      return false;
    }
    entries_.push_back(std::move(e));
    return true;
  }
  void commit() { committed_ = true; }

 private:
  struct Entry {
    std::string final_path;
    std::string keep;
    bool had_old;
  };
  std::string suffix_;
  std::vector<Entry> entries_;
  bool committed_ = false;
};

}  // namespace

bool install_staged(const std::string& root, const std::vector<StagedFile>& files, std::string* err) {
  const std::string pid = std::to_string(getpid());
  if (!make_dirs(root)) {
    *err = sys_err("cannot create " + root);
    return false;
  }
  const std::string lock_path = root + "/" + kLockFile;
  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.ok()) {
    *err = sys_err("cannot open " + lock_path);
    return false;
  }

  // 1. Every file in full under its temporary name.
  TempFiles temps;
  std::vector<std::string> finals, removes;
  for (const StagedFile& f : files) {
    std::string final_path = root + "/" + f.rel;
    if (f.remove) {
      removes.push_back(final_path);
      continue;
    }
    if (!make_dirs(parent_of(final_path))) {
      *err = sys_err("cannot create " + parent_of(final_path));
      return false;
    }
    std::string tmp = final_path + ".rulec-tmp." + pid;
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      *err = sys_err("cannot create " + tmp);
      return false;
    }
    temps.add(tmp);
    finals.push_back(final_path);
    bool ok = write_all(fd.get(), f.bytes) && fsync(fd.get()) == 0 && fchmod(fd.get(), f.mode) == 0;
    int saved = errno;
    if (!fd.close_now() && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok) {
      errno = saved;
      *err = sys_err("cannot write " + tmp);
      return false;
    }
  }

  // 2. The renames, in order, under the write lock. A failed rename puts
  // the earlier ones back (Replaced); the temporary files left go with
  // `temps`.
  if (lock_whole_file(lock.get(), F_WRLCK) != 0) {
    *err = sys_err("cannot lock " + lock_path);
    return false;
  }
  bool ok = true;
  {
    Replaced replaced(".rulec-old." + pid);
    for (size_t i = 0; i < finals.size() && ok; i++) {
      ok = replaced.replace(temps.at(i), finals[i], err);
      if (ok) temps.set_renamed(i + 1);
    }
    if (ok) {
      replaced.commit();
      for (const std::string& r : removes) {
        if (unlink(r.c_str()) == 0) finals.push_back(r);
      }
    }
  }
  lock.close_now();  // releases the lock
  // The renames made durable: each directory they touched, once, after
  // the lock is given back (readers do not wait for the disk).
  std::set<std::string> dirs;
  for (const std::string& f : finals) dirs.insert(parent_of(f));
  for (const std::string& d : dirs) fsync_path(d);
  return ok;
}

bool stage_compiled(const CompiledRules& c, std::string pd_bytes, std::vector<StagedFile>* files,
                    std::string* err) {
  files->clear();
  if (c.has_whitelist) {
    std::string wl;
    if (!make_whitelist_v4(c.whitelist, &wl)) {
      *err = "the whitelist does not fit its file format";
      return false;
    }
    files->push_back({c.whitelist_rel, std::move(wl)});
  }
  // A region's two forms: the region dump made by `write`, and the mapped
  // dump converted from it.
  auto both = [&](const std::string& name, const std::string& rel, const std::string& mapped_rel,
                  const std::function<bool(std::string*, std::string*)>& write) {
    std::string region, mapped, e;
    if (!write(&region, &e)) {
      *err = "cannot build " + name + (e.empty() ? "" : " (" + e + ")");
      return false;
    }
    if (!mapped_dump_bytes(region, &mapped, &e)) {
      *err = "cannot convert " + name + (e.empty() ? "" : ": " + e);
      return false;
    }
    files->push_back({rel, std::move(region)});
    files->push_back({mapped_rel, std::move(mapped)});
    return true;
  };
  for (const auto& file : c.script_rule_files) {
    const std::string& base = file.first;
    const std::vector<RuleSpec>& rules = file.second;
    std::string region_name = base + data_files::kScriptRulesSuffix;
    if (!both(region_name, DataDir::script_rules_rel(region_name),
              DataDir::script_rules_rel(base + data_files::kScriptRulesDumpSuffix),
              [&rules](std::string* out, std::string* e) { return script_rules_dump_bytes(rules, out, e); }))
      return false;
  }
  const std::string list = data_files::kScriptListName;
  if (!c.script_list.empty() &&
      !both(list, DataDir::script_rules_rel(list), DataDir::script_rules_rel(data_files::kScriptListDumpName),
            [&](std::string* out, std::string* e) { return script_list_dump_bytes(c.script_list, out, e); }))
    return false;
  if (c.rules_copy &&
      !both(data_files::kRulesName, DataDir::rules_rel(c.place, false), DataDir::rules_rel(c.place, true),
            [&](std::string* out, std::string* e) { return rules_dump_bytes(*c.rules_copy, out, e); }))
    return false;
  if (c.write_pd) {
    files->push_back({c.pd_rel, std::move(pd_bytes)});
  } else {
    // The rules copy is used only without a pd database.
    StagedFile gone;
    gone.rel = c.pd_rel;
    gone.remove = true;
    files->push_back(std::move(gone));
  }
  return true;
}

}  // namespace vrn::builder
