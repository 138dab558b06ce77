// Installing the compiler's files into a data directory as one step.
//
// Every file is first written in full under a temporary name beside its
// target and flushed; only when all of them are written are they renamed
// into place, in the order given (whitelists and script files before the
// database that refers to them), while a write lock is held on the lock
// file ".vrn-lock" that readers of region dumps take shared. A run that
// fails or is killed before the renames leaves every installed file as it
// was, at most with a temporary file beside it; a rename that fails puts
// the files already renamed back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vrn::builder {

struct StagedFile {
  std::string rel;    // path relative to the data directory
  std::string bytes;  // the whole content
  mode_t mode = 0644;
  bool remove = false;  // remove the installed file instead (after the renames)
};

// Returns false with a message in *err (naming the file and the system's
// reason) when anything fails.
bool install_staged(const std::string& root, const std::vector<StagedFile>& files, std::string* err);

struct CompiledRules;

// Every file of a compiled source, in install order: the whitelist, the
// script rule files and the script list (each as a region dump and a
// mapped dump, made in memory; the converter's output alone passes through
// a private temporary directory), then the pd database `pd_bytes`. Writes
// nothing under the data directory.
bool stage_compiled(const CompiledRules& c, std::string pd_bytes, std::vector<StagedFile>* files,
                    std::string* err);

}  // namespace vrn::builder
