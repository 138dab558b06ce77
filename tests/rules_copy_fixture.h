// A rules copy made by the builder, installed in a temporary data directory
// as a region dump or as a mapped dump, and loaded the way a host loads it.
// The fixture leaves the process as it found it: no rules copy, no current
// script, no parameters, the RCE logger out of log mode.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/rules_writer.h"
#include "rules/global_copy.h"
#include "test_support.h"
#include "vrn.h"

namespace vrn_test {

enum class CopyForm { region_dump, mapped_dump };

inline const char* form_name(const ::testing::TestParamInfo<CopyForm>& info) {
  return info.param == CopyForm::region_dump ? "RegionDump" : "MappedDump";
}

// True when `p` lies in a mapping of a file whose name ends with `suffix`.
inline bool mapped_from(const void* p, const std::string& suffix) {
  std::ifstream in("/proc/self/maps");
  std::string line;
  auto a = reinterpret_cast<uintptr_t>(p);
  while (std::getline(in, line)) {
    uintptr_t lo = 0, hi = 0;
    if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2 || a < lo || a >= hi) continue;
    return line.size() >= suffix.size() &&
           line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return false;
}

class RulesCopyTest : public ::testing::TestWithParam<CopyForm> {
 protected:
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir_.path().c_str()), 0);
    ASSERT_TRUE(data_.make_lock_file());
  }
  void TearDown() override {
    vrn_free_global_copy();
    vrn_free_func_params_new();
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    vrn_reset_logger_rce();
    vrn_set_data_directory(nullptr);
  }

  // Installs `spec` in the form under test and loads it; the mapped form is
  // checked to be the one in use.
  void load(const vrn::builder::RulesSpec& spec) {
    using namespace vrn::builder;
    bool mapped = GetParam() == CopyForm::mapped_dump;
    std::string err;
    ASSERT_TRUE(data_.install_rules(spec, RulesPlace::plain, Forms{true, mapped}, &err)) << err;
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    ASSERT_NE(vrn::global_copy::region(), nullptr);
    ASSERT_EQ(mapped_from(vrn::global_copy::region(), "/.rulesdump"), mapped);
  }

  // The name is kept alive while it is set, as a host keeps it.
  void set_script(const std::string& name) {
    script_ = name;
    vrn_set_cur_php_fname(script_.c_str(), nullptr, 1);
  }
  static void set_params(const std::vector<std::string>& values) {
    vrn_free_func_params_new();
    for (const auto& v : values) ASSERT_EQ(vrn_add_func_param_new(v.data(), v.size()), 0);
  }

  TempDir dir_;
  vrn::builder::DataDir data_{dir_.path()};
  std::string script_;
};

}  // namespace vrn_test
