// The rule compiler's allocation, checked on sources built as values: bit
// numbers, mask words, the confirmation base and ids, shared databases, and
// a Hyperscan failure at build time reported at the signature's line.
#include "builder/rule_source.h"

#include <gtest/gtest.h>

namespace vrn::builder {
namespace {

SrcText t(const std::string& s, int line = 1) { return SrcText{s, SourcePos{line, 1}}; }

RuleSource source_with(int signatures, int confirmed_every) {
  RuleSource src;
  src.has_rules = true;
  src.parsed = true;
  for (int i = 0; i < signatures; i++) {
    SrcSignature s;
    s.name = t("s" + std::to_string(i), 10 + i);
    s.regex = t("evil" + std::to_string(i) + "x", 10 + i);
    if (confirmed_every > 0 && i % confirmed_every == 0) s.confirm = t(".*evil", 10 + i);
    src.signatures.push_back(s);
  }
  for (const char* name : {"fopen", "include"}) {
    SrcFunction f;
    f.name = t(name);
    f.scan = {{ScanInput::param0, SourcePos{}}, {ScanInput::script, SourcePos{}}};
    src.functions.push_back(f);
  }
  for (int i = 0; i < signatures; i++) {
    SrcRule r;
    r.id = 1000 + i;
    r.function = t(i % 2 ? "include" : "fopen");
    r.has_when = true;
    r.when = {t("s" + std::to_string(i))};
    if (i == 0) r.unless = {{t("s1")}};
    src.rules.push_back(r);
  }
  return src;
}

TEST(RuleSourceAllocation, BitsWordsAndConfirmationIds) {
  // 70 signatures from bit 16 and one exception bit: 87 bits, two words.
  RuleSource src = source_with(70, 10);
  CompiledRules c;
  std::vector<Diagnostic> diags;
  ASSERT_TRUE(compile_rule_source(src, &c, &diags));
  EXPECT_EQ(c.pd.word_count, 2);
  EXPECT_EQ(c.pd.confirm_base, 128u);
  ASSERT_EQ(c.pd.confirms.size(), 7u);  // s0, s10, ..., s60
  EXPECT_EQ(c.pd.confirms[1].bit, 26u);  // s10
  EXPECT_EQ(c.bit_names.at(16), "s0");
  EXPECT_EQ(c.bit_names.at(85), "s69");
  EXPECT_EQ(c.bit_names.at(86), "unless:1000");
  // The template presets the exception bit and the bits filters clear.
  EXPECT_EQ(c.pd.template_bits[0], 0x1300u);
  EXPECT_EQ(c.pd.template_bits[1], uint64_t{1} << (86 - 64));
  // One database per entry, shared by its two inputs; ids are bits or
  // confirmation ids.
  ASSERT_EQ(c.pd.entries.size(), 2u);
  const PdEntry& fopen = c.pd.entries[0];
  EXPECT_EQ(fopen.param0_db, fopen.script_db);
  EXPECT_EQ(fopen.flags, 0x1u | 0x8u | 0x10u | 0x20u);
  const PdHsDatabase& db = c.pd.databases[fopen.param0_db];
  EXPECT_EQ(db.patterns[0].id, 128u);  // s0, confirmed
  EXPECT_EQ(db.patterns[1].id, 17u);   // s1, scanned for rule 1000's exception
  // Rule 1000: its signature, the parameter bit and its exception bit.
  EXPECT_EQ(fopen.rules[0].masks[0], (uint64_t{1} << 16) | 0x8u);
  EXPECT_EQ(fopen.rules[0].masks[1], uint64_t{1} << 22);
  ASSERT_EQ(fopen.exceptions.size(), 1u);
  EXPECT_EQ(fopen.exceptions[0].bit, 86);
  EXPECT_EQ(fopen.exceptions[0].masks[0], uint64_t{1} << 17);

  std::string bytes;
  ASSERT_TRUE(build_pd_bytes(c, &bytes, &diags));
  EXPECT_EQ(diags.size(), 0u);
}

TEST(RuleSourceAllocation, TooManyBitsIsAnError) {
  RuleSource src = source_with(64 * 256, 0);  // 16384 signatures + 16 + 1 bits
  CompiledRules c;
  std::vector<Diagnostic> diags;
  EXPECT_FALSE(compile_rule_source(src, &c, &diags));
  bool found = false;
  for (const Diagnostic& d : diags) found = found || d.message.find("at most 16384 fit") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(RuleSourceAllocation, HyperscanFailureAtBuildNamesTheSignatureAndLine) {
  RuleSource src = source_with(3, 0);
  CompiledRules c;
  std::vector<Diagnostic> diags;
  ASSERT_TRUE(compile_rule_source(src, &c, &diags));
  // A pattern that only the full compile rejects stands for resource limits.
  c.pd.databases[0].patterns[1].expression = "(";
  std::string bytes;
  EXPECT_FALSE(build_pd_bytes(c, &bytes, &diags));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].pos.line, 11);  // s1 is the fopen database's second pattern
  EXPECT_EQ(diags[0].message.rfind("signature 's1': Hyperscan cannot compile the pattern: ", 0), 0u)
      << diags[0].message;
}

TEST(RuleSourceAllocation, LiteralsAreEscapedByteForByte) {
  EXPECT_EQ(hs_escape_literal("a.b(c"), "a\\x2eb\\x28c");
  EXPECT_EQ(hs_escape_literal(std::string("\xff\0z", 3)), "\\xff\\x00z");
}

}  // namespace
}  // namespace vrn::builder
