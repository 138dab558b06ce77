// Fuzzes the rule compiler's readers of outside input. The first byte picks
// the reader: even, the rest is a rule source (YAML reading and every check,
// without the Hyperscan compile); odd, the rest is an installed file printed
// by the dumper (pd database, whitelist or region).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "builder/rule_source.h"
#include "tools/rule_yaml.h"
#include "tools/rulec_dump.h"
#include "util/atomic_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path;
  static FILE* null_out = nullptr;
  if (path.empty()) {
    char templ[] = "/tmp/vrn-fuzz-rulec-XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    path = std::string(templ) + "/.rules.v2";
    null_out = fopen("/dev/null", "w");
  }
  if (size < 1 || size > (1 << 20)) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    std::vector<vrn::builder::Diagnostic> diags;
    vrn::builder::RuleSource src;
    vrn::builder::CompiledRules compiled;
    vrn::tools::read_rule_source(rest, &src, &diags);
    if (src.parsed) vrn::builder::compile_rule_source(src, &compiled, &diags);
    for (const auto& d : diags) (void)vrn::builder::format_diagnostic("f", d);
    return 0;
  }
  if (!vrn::write_file_atomically(path.c_str(), rest.data(), rest.size())) return 0;
  std::string err;
  vrn::tools::dump_rule_file(path, null_out, &err);
  return 0;
}
