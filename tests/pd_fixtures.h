// Small pieces of pd databases the end-to-end suites build their fixtures
// from.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "call_context.h"
#include "test_support.h"
#include "vrn.h"

namespace vrn_test {

// A rule whose chain is the whole call's one step, needing the bits in
// `masks` (one word per database word).
inline vrn::builder::PdRule any_chain_rule(uint32_t id, std::vector<uint64_t> masks = {0}) {
  vrn::builder::PdRule r;
  r.rule_id = id;
  r.chain = vrn::builder::PdChain{0, 1};
  r.masks = std::move(masks);
  return r;
}

// An entry for function `name`, its letter the name's first character.
inline vrn::builder::PdEntry entry_named(const std::string& name, uint64_t flags) {
  vrn::builder::PdEntry e;
  e.name = name;
  e.letter = name[0];
  e.flags = flags;
  return e;
}

// A temporary data directory with its lock file, `script` as the current
// script and no parameters; the process is left as it was found: no rules,
// no script, no parameters, no whitelist buffer, no data directory.
class DataDirTest : public ::testing::Test {
 protected:
  explicit DataDirTest(const char* script) : script_(script) {}
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir_.path().c_str()), 0);
    ASSERT_TRUE(data_.make_lock_file());
    vrn_set_cur_php_fname(script_, nullptr, 1);
    set_params({});
  }
  void TearDown() override {
    set_params({});
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    vrn_free_global_copy();
    vrn_free_wl_buffer();
    vrn_set_data_directory(nullptr);
  }

  const char* script_;
  TempDir dir_;
  vrn::builder::DataDir data_{dir_.path()};
};

}  // namespace vrn_test
