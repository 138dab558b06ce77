// Small pieces of pd databases the end-to-end suites build their fixtures
// from.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "builder/pd_writer.h"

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

}  // namespace vrn_test
