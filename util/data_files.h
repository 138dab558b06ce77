// The names of the data files, relative to the data directory (data_dir.h).
// Every loader, the builder, the installer and the dump tool form the paths
// of these files from the names here; nothing else spells them out.
//
//   .vrn-lock                                  lock file: read-locked while a
//                                              region dump is read, write-locked
//                                              while one is replaced
//   sigs/PA_RULES_VERSION/.rules.v2, .rules.v2 pd database, versioned and plain
//   sigs/PA_RULES_VERSION/.rules[dump]         rules copy, versioned candidate
//   .rules[dump]                               rules copy, plain candidate
//   rules_whitelist                            default whitelist
//   applications/<app>_rules_whitelist         an application's own whitelist
//   phpvarnoth.compiled.rules/autorules.slist[dump]
//                                              script list
//   phpvarnoth.compiled.rules/<base>.srule[dump]
//                                              one script's rules
//   pd-combined-compiled                       compiled exclusion list
//
// A name ending in "dump" is the mapped dump made from the region dump
// without that ending.
#pragma once

namespace vrn::data_files {

inline constexpr char kLock[] = ".vrn-lock";

// Directory of the versioned candidates, and the candidates' names in it
// and in the data directory itself.
inline constexpr char kVersionedDir[] = "sigs/PA_RULES_VERSION";
inline constexpr char kPdName[] = ".rules.v2";
inline constexpr char kRulesName[] = ".rules";
inline constexpr char kRulesDumpName[] = ".rulesdump";
// What the mapped dump's name adds to its region dump's name.
inline constexpr char kMappedSuffix[] = "dump";

inline constexpr char kPdVersioned[] = "sigs/PA_RULES_VERSION/.rules.v2";
inline constexpr char kPdPlain[] = ".rules.v2";
inline constexpr char kRulesVersioned[] = "sigs/PA_RULES_VERSION/.rules";
inline constexpr char kRulesDumpVersioned[] = "sigs/PA_RULES_VERSION/.rulesdump";
inline constexpr char kRulesPlain[] = ".rules";
inline constexpr char kRulesDumpPlain[] = ".rulesdump";

inline constexpr char kWhitelist[] = "rules_whitelist";
// An application's whitelist: kAppWhitelistDir + name + kAppWhitelistSuffix.
inline constexpr char kAppWhitelistDir[] = "applications/";
inline constexpr char kAppWhitelistSuffix[] = "_rules_whitelist";

// Directory of the script list and the script rule files.
inline constexpr char kScriptDir[] = "phpvarnoth.compiled.rules";
// A script list's name ends in kScriptListSuffix (+ kMappedSuffix).
inline constexpr char kScriptListSuffix[] = ".slist";
inline constexpr char kScriptListName[] = "autorules.slist";
inline constexpr char kScriptListDumpName[] = "autorules.slistdump";
inline constexpr char kScriptList[] = "phpvarnoth.compiled.rules/autorules.slist";
inline constexpr char kScriptListDump[] = "phpvarnoth.compiled.rules/autorules.slistdump";
// One script's rule files: base + kScriptRulesSuffix (+ kMappedSuffix).
inline constexpr char kScriptRulesSuffix[] = ".srule";
inline constexpr char kScriptRulesDumpSuffix[] = ".sruledump";

inline constexpr char kExclusionCompiled[] = "pd-combined-compiled";

// The joined names above agree with their parts.
constexpr bool joined(const char* whole, const char* a, const char* sep, const char* b) {
  const char* parts[] = {a, sep, b};
  for (const char* p : parts)
    for (; *p != '\0'; ++p, ++whole)
      if (*whole != *p) return false;
  return *whole == '\0';
}
static_assert(joined(kPdVersioned, kVersionedDir, "/", kPdName));
static_assert(joined(kPdPlain, "", "", kPdName));
static_assert(joined(kRulesVersioned, kVersionedDir, "/", kRulesName));
static_assert(joined(kRulesDumpVersioned, kVersionedDir, "/", kRulesDumpName));
static_assert(joined(kRulesPlain, "", "", kRulesName));
static_assert(joined(kRulesDumpPlain, "", "", kRulesDumpName));
static_assert(joined(kRulesDumpName, kRulesName, "", kMappedSuffix));
static_assert(joined(kScriptListName, "autorules", "", kScriptListSuffix));
static_assert(joined(kScriptList, kScriptDir, "/", kScriptListName));
static_assert(joined(kScriptListDump, kScriptDir, "/", kScriptListDumpName));
static_assert(joined(kScriptListDumpName, kScriptListName, "", kMappedSuffix));
static_assert(joined(kScriptRulesDumpSuffix, kScriptRulesSuffix, "", kMappedSuffix));

}  // namespace vrn::data_files
