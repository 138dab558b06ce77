// Rule builder: installing rule files into a data directory.
//
// Every file is written under a temporary name in its target directory,
// flushed, and renamed over the old one; nothing is truncated or rewritten
// in place, because running processes may have the old file mapped. Region
// dumps are renamed into place while a write lock is held on the lock file
// ".vrn-lock", which readers of region dumps take shared.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "builder/rules_writer.h"
#include "builder/script_writer.h"
#include "util/data_files.h"

namespace vrn::builder {

// Directory of the versioned candidate of the rules files.
inline constexpr const char* kVersionedDir = data_files::kVersionedDir;
// Directory of the script list and the script rule files.
inline constexpr const char* kScriptRulesDir = data_files::kScriptDir;
inline constexpr const char* kLockFile = data_files::kLock;

enum class RulesPlace { versioned, plain };

// Which forms of a region file to install: the region dump, the mapped dump
// made from it, or both.
struct Forms {
  bool region = true;
  bool mapped = false;
};

class DataDir {
 public:
  explicit DataDir(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  // root + "/" + rel
  std::string path(const std::string& rel) const;

  // Creates the lock file when it is missing. Other installs do this too.
  bool make_lock_file();

  // Runs `write` on a temporary path beside `rel` and renames the result
  // into place while holding the write lock on the lock file.
  bool install_region_dump(const std::string& rel,
                           const std::function<bool(const std::string& tmp_path)>& write,
                           std::string* err = nullptr);
  // Converts the region dump at `rel_dump` (relative path) into a mapped
  // dump installed at `rel_mapped`. Each conversion made by this process gets
  // an address of its own, so several mapped dumps can be mapped together.
  bool install_mapped_dump(const std::string& rel_dump, const std::string& rel_mapped,
                           std::string* err = nullptr);

  // Converts the region dump at `dump_path` into a mapped dump written to
  // `tmp` (flushed, mode 0644), with an address window of its own; nothing
  // is left on failure.
  bool convert_mapped_dump(const std::string& dump_path, const std::string& tmp, std::string* err);
  // Any other file: bytes written atomically.
  bool install_bytes(const std::string& rel, const std::string& bytes, mode_t mode = 0644);

  // The rules region of `spec` as ".rules" and/or ".rulesdump" at `place`.
  // The mapped form alone is made through a region dump under a temporary
  // name that is removed afterwards.
  bool install_rules(const RulesSpec& spec, RulesPlace place, Forms forms = {},
                     std::string* err = nullptr);
  // "autorules.slist" and/or "autorules.slistdump".
  bool install_script_list(const std::vector<ScriptListEntry>& entries, Forms forms = {},
                           std::string* err = nullptr);
  // base + ".srule" and/or base + ".sruledump".
  bool install_script_rules(const std::string& base, const std::vector<RuleSpec>& rules,
                            Forms forms = {}, std::string* err = nullptr);

  // Sets the modification (and access) time of `rel`.
  bool set_mtime(const std::string& rel, time_t seconds, long nanoseconds = 0);
  bool remove(const std::string& rel);

  // Where the installed files go, relative to the data directory: the
  // rules copy (".rules", or ".rulesdump" when mapped), the pd database, a
  // whitelist (for an application name, or the site's for ""), and a file
  // of the script rules directory.
  static std::string rules_rel(RulesPlace place, bool mapped);
  static std::string pd_database_rel(RulesPlace place);
  static std::string whitelist_rel(const std::string& application);
  static std::string script_rules_rel(const std::string& file);

 private:
  bool install_region_forms(const std::string& rel_region, const std::string& rel_mapped,
                            Forms forms,
                            const std::function<bool(const std::string& tmp_path)>& write,
                            std::string* err);
  std::string root_;
};

// The mapped dump made from the region dump `region_dump` (its bytes), with
// an address window of its own as DataDir's conversions have.
bool mapped_dump_bytes(const std::string& region_dump, std::string* out, std::string* err = nullptr);

// Makes every missing directory of `dir`.
bool make_dirs(const std::string& dir);

// The directory part of `path` ("." when it has none, "/" for the root).
std::string parent_of(const std::string& path);

// "WHAT: reason" with the reason errno holds.
std::string sys_err(const std::string& what);

// Flushes the file or directory at `path` to disk.
bool fsync_path(const std::string& path);

// Reads the whole file at `path` into *out. On failure errno holds the
// system's reason and, when `err` is given, *err says "cannot open PATH:
// reason" or "cannot read PATH: reason".
bool read_whole_file(const std::string& path, std::string* out, std::string* err = nullptr);

}  // namespace vrn::builder
