// Helpers that set up the context of one intercepted call the way a host
// does: parameters, current script, malware directory with danger markers,
// the administrator's exclusion list, and a look at the rule counters.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "test_support.h"
#include "vrn.h"

namespace vrn_test {

// Clears the parameter table and records `values` (each with its length).
inline void set_params(const std::vector<std::string>& values) {
  vrn_free_func_params_new();
  for (const std::string& v : values) vrn_add_func_param_new(v.data(), v.size());
}

// A malware directory under a temporary directory; markers are files named
// by the SHA-256 of a file's absolute path. Configured while the object
// lives.
class MalwareDir {
 public:
  MalwareDir() : path_(dir_.file("malware")) {
    EXPECT_EQ(mkdir(path_.c_str(), 0755), 0);
    vrn_set_malware_directory_config(path_.c_str());
  }
  ~MalwareDir() { vrn_set_malware_directory_config(nullptr); }
  MalwareDir(const MalwareDir&) = delete;
  MalwareDir& operator=(const MalwareDir&) = delete;

  void mark(const std::string& absolute_path) {
    char hex[65] = {};
    vrn_make_sha256_ex(absolute_path.data(), absolute_path.size(), hex);
    write_file(path_ + "/" + hex, "");
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// Compiles `pattern` as the administrator's exclusion list into the data
// directory `data_dir` (the one set with vrn_set_data_directory) and loads
// it, newer than anything loaded before.
inline void load_exclusion_list(const std::string& data_dir, const std::string& pattern) {
  static long long stamp = 1000000000;
  std::string path = data_dir + "/pd-combined-compiled";
  vrn_compile_abs_regex(pattern.c_str(), path.c_str(), 0);
  struct timespec t[2] = {{++stamp, 0}, {stamp, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  vrn_set_exclude_list_opt(1);
  vrn_load_exclude_list(nullptr);
}

// Ids of the rule counters in the order they were first counted.
inline std::vector<uint32_t> counted_ids() {
  std::vector<uint32_t> ids;
  int pos = 0;
  while (counter_slot* s = vrn_counter_saver_iterate(&pos)) ids.push_back(s->id);
  return ids;
}

// Rule counting switched on and emptied for the lifetime of the object.
class CountingRules {
 public:
  CountingRules() {
    vrn_counter_saver_set_active(1, 1);
    vrn_counter_saver_reset();
  }
  ~CountingRules() {
    vrn_counter_saver_reset();
    vrn_counter_saver_set_active(0, 0);
  }
};

}  // namespace vrn_test
