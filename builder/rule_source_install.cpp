#include "builder/rule_source_install.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

bool install_staged(const std::string& root, const std::vector<StagedFile>& files, std::string* err) {
  const std::string suffix = ".rulec-tmp." + std::to_string(getpid());
  std::vector<std::string> temps, finals;
  auto drop_temps = [&] {
    for (const std::string& t : temps) unlink(t.c_str());
  };
  if (!make_dirs(root)) {
    *err = sys_err("cannot create " + root);
    return false;
  }
  const std::string lock_path = root + "/" + kLockFile;
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    *err = sys_err("cannot open " + lock_path);
    return false;
  }

  // 1. Every file in full under its temporary name.
  std::vector<std::string> removes;
  for (const StagedFile& f : files) {
    std::string final_path = root + "/" + f.rel;
    if (f.remove) {
      removes.push_back(final_path);
      continue;
    }
    if (!make_dirs(parent_of(final_path))) {
      *err = sys_err("cannot create " + parent_of(final_path));
      drop_temps();
      close(lock_fd);
      return false;
    }
    std::string tmp = final_path + suffix;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      *err = sys_err("cannot create " + tmp);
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
      *err = sys_err("cannot write " + tmp);
      drop_temps();
      close(lock_fd);
      return false;
    }
  }

  // 2. The renames, in order, under the write lock. The file each rename
  // replaces is kept under a second name until all renames are done, so a
  // failed rename can put the earlier ones back.
  if (lock_whole_file(lock_fd, F_WRLCK) != 0) {
    *err = sys_err("cannot lock " + lock_path);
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
      *err = sys_err("cannot keep the old " + finals[done]);
      ok = false;
      break;
    }
    if (rename(temps[done].c_str(), finals[done].c_str()) != 0) {
      *err = sys_err("cannot rename " + temps[done] + " to " + finals[done]);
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
    for (const std::string& r : removes) {
      if (unlink(r.c_str()) == 0) finals.push_back(r);
    }
  }
  close(lock_fd);  // releases the lock
  // The renames made durable: each directory they touched, once, after
  // the lock is given back (readers do not wait for the disk).
  std::set<std::string> dirs;
  for (const std::string& f : finals) dirs.insert(parent_of(f));
  for (const std::string& d : dirs) fsync_path(d);
  return ok;
}

namespace {

// A temporary directory removed with what it holds.
struct BuildDir {
  std::string path;
  BuildDir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr && *t ? t : "/tmp") + "/vrn-rulec-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (mkdtemp(b.data()) != nullptr) path = b.data();
  }
  ~BuildDir() {
    if (path.empty()) return;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") unlink((path + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(path.c_str());
  }
};

}  // namespace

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
  if (!c.script_list.empty() || c.rules_copy) {
    BuildDir tmp;
    if (tmp.path.empty()) {
      *err = sys_err("cannot create a temporary directory");
      return false;
    }
    DataDir dir(tmp.path);
    std::string rel_dir = std::string(kScriptRulesDirName) + "/";
    // Both forms of one region, from the region dump written by `write`.
    auto both = [&](const std::string& name, const std::string& mapped_name,
                    const std::function<bool(const std::string&)>& write) {
      std::string region, mapped;
      if (!write(dir.path(name))) {
        *err = "cannot build " + name + (err->empty() ? "" : ": " + *err);
        return false;
      }
      if (!dir.install_mapped_dump(name, mapped_name, err)) {
        *err = "cannot convert " + name + (err->empty() ? "" : ": " + *err);
        return false;
      }
      if (!read_whole_file(dir.path(name), &region) ||
          !read_whole_file(dir.path(mapped_name), &mapped)) {
        *err = sys_err("cannot read back " + name);
        return false;
      }
      files->push_back({rel_dir + name, std::move(region)});
      files->push_back({rel_dir + mapped_name, std::move(mapped)});
      return true;
    };
    for (const auto& file : c.script_rule_files) {
      const std::string& base = file.first;
      const std::vector<RuleSpec>& rules = file.second;
      std::string e;
      if (!both(base + data_files::kScriptRulesSuffix, base + data_files::kScriptRulesDumpSuffix,
                [&](const std::string& p) { return write_script_rules_dump(rules, p, &e); })) {
        if (!e.empty()) *err += " (" + e + ")";
        return false;
      }
    }
    std::string e;
    if (!c.script_list.empty() &&
        !both(data_files::kScriptListName, data_files::kScriptListDumpName,
              [&](const std::string& p) { return write_script_list_dump(c.script_list, p, &e); })) {
      if (!e.empty()) *err += " (" + e + ")";
      return false;
    }
    if (c.rules_copy) {
      size_t slash = c.rules_copy_rel.rfind('/');
      rel_dir = slash == std::string::npos ? "" : c.rules_copy_rel.substr(0, slash + 1);
      if (!both(data_files::kRulesName, data_files::kRulesDumpName,
                [&](const std::string& p) { return write_rules_dump(*c.rules_copy, p, &e); })) {
        if (!e.empty()) *err += " (" + e + ")";
        return false;
      }
    }
  }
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
