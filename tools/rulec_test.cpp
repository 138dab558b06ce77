// The rule compiler run as its users run it: sources checked and compiled
// into a temporary data directory, broken sources with every message and
// its position, the dump of a small database line by line, and installs
// that fail or are killed while the previous rules must stay whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vrn.h>

#include <dirent.h>

#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "pd/pd_database.h"
#include "shared-storage/dumper/dump_key.h"
#include "test_support.h"

namespace {

using vrn_test::ChildResult;
using vrn_test::TempDir;

// Tests start this program from inside temporary directories as well, so the path must not depend
// on the working directory.
const std::string kRulec = VRN_RULEC_BIN;

// Runs the compiler to its end with the program path put in front of `args` as argv[0].
ChildResult rulec(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kRulec};
  argv.insert(argv.end(), args.begin(), args.end());
  return vrn_test::run_program(argv);
}

// A final newline adds no empty element and empty text gives an empty vector, but a blank line in
// the middle is kept. A stray blank line in the output therefore breaks a comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The result of read_file is dropped, so a failed read shows up only in the comparison that uses
// the text.
std::string read(const std::string& path) {
  std::string s;
  vrn_test::read_file(path, &s);
  return s;
}

// Sorted because readdir promises no order. Names with a leading dot are kept, so the lock file
// and any leftover temporary file show up. A directory that cannot be opened gives an empty list.
std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Broken sources --------------------------------------------------------

struct BrokenCase {
  // Shown by SCOPED_TRACE when a check fails, to tell which source was at fault.
  const char* name;
  std::string source;
  std::vector<std::string> messages;  // the whole standard error, line by line
};

const char kGoodTail[] =
    "functions:\n"
    "  - name: fopen\n"
    "    scan: [param0]\n";

// Lines and columns count from 1. A wrong value is reported where the value starts: in `
// literal: y` four spaces and nine characters come before the `y`, hence column 14. A missing
// field is reported at the start of the mapping that lacks it, such as 2:5 for a signature without
// a pattern.
std::vector<BrokenCase> broken_cases() {
  // Messages stand in position order, as the compiler sorts them, and those sharing a position
  // stand in the order they were found, like the two at 1:1 for the unknown field and the missing
  // `rules`. The lists of known fields and inputs are spelled out, so a new field or input changes
  // these texts too. Several cases combine mistakes on purpose, to show that one problem does not
  // hide the next.
  return {
      {"yaml_syntax", "rules: [\n  - id: 1\n", {"src.yaml:2:3: YAML: illegal block entry"}},
      {"empty", "", {"src.yaml:1:1: the source is empty"}},
      {"not_a_mapping", "- 1\n- 2\n", {"src.yaml:1:1: the source must be a mapping of fields"}},
      {"no_rules_and_unknown_field",
       "rulez: []\n",
       {"src.yaml:1:1: the source: unknown field 'rulez' (known: domains, exclusions, functions, place, "
        "request_init_scan, rules, rules_copy, script_rules, sig, signatures, whitelist)",
        "src.yaml:1:1: the source has no 'rules'"}},
      {"field_twice",
       "rules: []\nrules: []\n",
       {"src.yaml:2:1: the source: field 'rules' is given twice"}},
      {"signature_without_pattern",
       "signatures:\n  - name: a\nrules: []\n",
       {"src.yaml:2:5: signature 'a': needs a 'regex' or a 'literal'"}},
      {"signature_regex_and_literal",
       "signatures:\n  - name: a\n    regex: x\n    literal: y\nrules: []\n",
       {"src.yaml:4:14: signature 'a': 'regex' and 'literal' exclude each other"}},
      {"hyperscan_syntax",
       "signatures:\n  - name: bad\n    regex: '(abc'\nrules: []\n",
       {"src.yaml:3:12: signature 'bad': Hyperscan rejects the 'regex': Missing close parenthesis for "
        "group started at index 0."}},
      {"hyperscan_empty_match",
       "signatures:\n  - name: stars\n    regex: 'a*'\nrules: []\n",
       {"src.yaml:3:12: signature 'stars': Hyperscan rejects the 'regex': the pattern matches the empty text"}},
      {"pcre_confirm",
       "signatures:\n  - name: e\n    literal: 'eval('\n    confirm: '(('\nrules: []\n",
       {"src.yaml:4:14: signature 'e': PCRE rejects 'confirm' at offset 2: missing )"}},
      {"signature_twice_and_builtin_name",
       "signatures:\n  - name: a\n    literal: x\n  - name: a\n    literal: y\n  - name: mail_port\n"
       "    literal: z\nrules: []\n",
       {"src.yaml:4:11: signature 'a': 'name' is already used at 2:11",
        "src.yaml:6:11: signature 'mail_port': 'name' is the name of a built-in condition"}},
      {"signature_bad_name_and_type",
       "signatures:\n  - name: 'a b'\n    literal: x\n    caseless: maybe\nrules: []\n",
       {"src.yaml:2:11: signature 'a b': 'name' may hold only letters, digits, '_', '-' and '.'",
        "src.yaml:4:15: signature 'a b': 'caseless' must be true or false"}},
      {"function_scan_and_letter",
       "functions:\n  - name: fopen\n    scan: [params, bogus, params]\n    letter: F\n"
       "  - name: fopen\nrules: []\n",
       {"src.yaml:3:20: function 'fopen': 'scan': unknown input 'bogus' (known: params, param0, param1, "
        "script, data)",
        "src.yaml:3:27: function 'fopen': 'scan' lists params twice",
        "src.yaml:4:13: function 'fopen': 'letter' must be one printable character, not a capital or '|'",
        "src.yaml:5:11: function 'fopen': 'name' is already used at 2:11"}},
      {"rule_ids",
       std::string(kGoodTail) +
           "rules:\n  - id: 7\n    function: fopen\n    when: [write_mode]\n  - id: 7\n    function: fopen\n"
           "    when: [write_mode]\n  - id: abc\n    function: fopen\n    when: []\n  - id: 0\n"
           "    function: fopen\n    when: []\n",
       {"src.yaml:8:9: rule 7: 'id' is already used at 5:9", "src.yaml:11:9: rule 'id' must be a number, not 'abc'",
        "src.yaml:14:9: rule 'id' must lie between 1 and 4294967295"}},
      {"rule_fields",
       std::string(kGoodTail) +
           "rules:\n  - id: 1\n    function: nofunc\n    when: [write_mode]\n  - id: 2\n    when: []\n"
           "  - id: 3\n    function: fopen\n  - id: 4\n    function: fopen\n    request_init: true\n"
           "    when: []\n  - id: 5\n    function: fopen\n    when: []\n    chain: 0\n    level: 3000000000\n"
           "    kind: -1\n    colour: red\n",
       {"src.yaml:6:15: rule 1: 'function' nofunc is not in 'functions'",
        "src.yaml:8:5: rule 2: needs a 'function' or 'request_init: true'",
        "src.yaml:10:5: rule 3: 'when' is missing",
        "src.yaml:14:19: rule 4: 'function' and 'request_init' exclude each other",
        "src.yaml:19:12: rule 5: 'chain' must be a chain id above 0, or 'any'",
        "src.yaml:20:12: rule 5: 'level' must lie between -2147483648 and 2147483647",
        "src.yaml:21:11: rule 5: 'kind' must lie between 0 and 4294967295",
        "src.yaml:22:5: rule 5: unknown field 'colour' (known: chain, function, functions, id, info, kind, level, "
        "request_init, unless, when)"}},
      {"conditions",
       "signatures:\n  - name: s\n    literal: x\nfunctions:\n  - name: fopen\n    scan: [param0]\n"
       "  - name: mail\n  - name: file_put_contents\n"
       "rules:\n  - id: 1\n    function: fopen\n    when: [s, nosuch, write_mode]\n"
       "    unless: [excluded_param, [blocked_domain, s]]\n"
       "  - id: 2\n    function: mail\n    when: [s]\n"
       "  - id: 3\n    function: file_put_contents\n    when: [write_mode, not_excluded_script]\n"
       "  - id: 4\n    request_init: true\n    when: [write_mode, s]\n",
       {"src.yaml:12:15: rule 1: 'when' names nosuch, which is neither a signature nor a built-in condition",
        "src.yaml:13:14: rule 1: 'unless' excluded_param needs an 'exclusions' list",
        "src.yaml:13:31: rule 1: 'unless' blocked_domain needs a 'domains' list",
        "src.yaml:16:12: rule 2: 'when' signature s needs function 'mail' to list an input in 'scan'",
        "src.yaml:19:12: rule 3: 'when' write_mode is also used by function 'fopen' (at 12:23); only one "
        "function can have write_mode rules",
        "src.yaml:19:24: rule 3: 'when' not_excluded_script needs an 'exclusions' list",
        "src.yaml:22:12: rule 4: 'when' write_mode needs a function (the call's mode)"}},
      {"request_init_scan",
       "signatures:\n  - name: s\n    literal: x\nrequest_init_scan: []\n"
       "rules:\n  - id: 4\n    request_init: true\n    when: [s]\n",
       {"src.yaml:8:12: rule 4: 'when' signature s needs a 'request_init_scan' input"}},
      {"lists_and_whitelist",
       std::string(kGoodTail) +
           "rules:\n  - id: 1\n    function: fopen\n    when: [write_mode]\n"
           "exclusions:\n  - '(x'\n  - {regex: a, literal: b}\ndomains: {a: 1}\n"
           "whitelist:\n  site: [1, 99]\n  scripts:\n    '': [1]\n    /a.php: [1]\n    /a.php: all\n"
           "    /b.php: some\n  application: ../x\n",
       {"src.yaml:9:5: 'exclusions': Hyperscan rejects the pattern: Missing close parenthesis for group "
        "started at index 0.",
        "src.yaml:10:5: 'exclusions': 'regex' and 'literal' exclude each other",
        "src.yaml:11:10: 'domains' must be a list",
        "src.yaml:13:13: 'whitelist' site: rule 99 is not defined in 'rules'",
        "src.yaml:15:5: 'whitelist' scripts: a script path is empty (use 'site' for every script)",
        "src.yaml:17:5: 'whitelist' scripts: /a.php is listed twice (first at 16:5)",
        "src.yaml:18:13: 'whitelist' scripts: /b.php must be a list of rule ids or 'all'",
        "src.yaml:19:16: 'whitelist' application: a file name without '/' that does not begin with -1"}},
      {"script_rules_and_rules_copy",
       std::string(kGoodTail) +
           "script_rules:\n  - script: /a.php\n    rules:\n      - {id: 1, prefix: x, data_pattern: y}\n"
           "      - {id: 2, data_pattern: '(', functions: [nosuch], file_check: odd}\n"
           "  - script: /a.php\n    rules: []\n"
           "rules_copy:\n  - {id: 2, chain: 0, mail: sometimes}\n",
       {"src.yaml:1:1: 'script_rules' are reached through the pd database: the source needs 'rules'",
        "src.yaml:7:25: script rule 1: 'data_pattern' and 'prefix' exclude each other",
        "src.yaml:8:31: script rule 2: PCRE rejects 'data_pattern' at offset 1: missing )",
        "src.yaml:8:48: script rule 2: 'functions' names nosuch, which is not in 'functions'",
        "src.yaml:8:69: script rule 2: 'file_check' must be danger_mark or danger_or_excluded",
        "src.yaml:9:13: 'script_rules': script /a.php is listed twice (first at 5:13)",
        "src.yaml:12:10: rules_copy rule 2: 'id' is already used at 8:14",
        "src.yaml:12:20: rules_copy rule 2: 'chain' must be a chain id above 0, or 'any'",
        "src.yaml:12:29: rules_copy rule 2: 'mail' must be true or false"}},
      {"signature_inputs_and_any",
       "signatures:\n"
       "  - {name: a, literal: aa, in: [data, data]}\n"
       "  - {name: b, literal: bb, in: [script]}\n"
       "  - {name: c, literal: cc, in: []}\n"
       "  - {name: d, literal: dd, min_size: 3, within: 0}\n"
       "  - {name: e, min_size: 3, within: 4}\n"
       "functions:\n  - name: fopen\n    scan: [param0, data]\n"
       "rules:\n"
       "  - {id: 1, function: fopen, when: [b]}\n"
       "  - {id: 2, function: fopen, when: [{any: [a, c], count: 3}, {any: []}, {count: 1}, {any: [a, a]}]}\n",
       {"src.yaml:2:39: signature 'a': 'in' lists data twice",
        "src.yaml:4:32: signature 'c': 'in' is empty (leave it out to count in every input)",
        "src.yaml:5:38: signature 'd': 'min_size' and 'literal' exclude each other",
        "src.yaml:5:49: signature 'd': 'within' must lie between 1 and 281474976710656",
        "src.yaml:6:36: signature 'e': 'within' and 'min_size' exclude each other",
        "src.yaml:11:37: rule 1: 'when' signature b counts in script, which function 'fopen' does not scan",
        "src.yaml:12:58: rule 2: 'when' entry 'count' must lie between 1 and 2",
        "src.yaml:12:62: rule 2: 'when' entry 'any' lists no condition",
        "src.yaml:12:73: rule 2: 'when' entry: 'any' is missing",
        "src.yaml:12:95: rule 2: 'when' entry 'any' lists a twice"}},
      {"functions_of_a_rule",
       "signatures:\n  - {name: a, literal: aa}\n"
       "functions:\n  - name: fopen\n    scan: [param0]\n  - name: fwrite\n"
       "rules:\n"
       "  - {id: 1, functions: [fopen, fwrite, nosuch, fopen], when: [a]}\n"
       "  - {id: 2, function: fopen, functions: [fwrite], when: []}\n"
       "  - {id: 3, functions: [], when: []}\n"
       "  - {id: 4, functions: [fopen], request_init: true, when: []}\n",
       {"src.yaml:8:40: rule 1: 'functions' names nosuch, which is not in 'functions'",
        "src.yaml:8:48: rule 1: 'functions' lists fopen twice",
        "src.yaml:8:63: rule 1: 'when' signature a needs function 'fwrite' to list an input in 'scan'",
        "src.yaml:9:41: rule 2: 'function' and 'functions' exclude each other",
        "src.yaml:10:24: rule 3: 'functions' is empty",
        "src.yaml:11:47: rule 4: 'functions' and 'request_init' exclude each other"}},
  };
}

// Each source is run twice, once with --check and once as an install, because both go through the
// same checks but only the second could leave files behind.
TEST(RulecSource, EveryProblemOfABrokenSourceWithItsPosition) {
  for (const BrokenCase& c : broken_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that a `data` directory found below can only come from
    // this case.
    TempDir dir;
    vrn_test::write_file(dir.file("src.yaml"), c.source);
    // Positions are reported with the name as given on the command line.
    ChildResult r = vrn_test::run_program({kRulec, "--check", "src.yaml"}, dir.path());
    // 1 and not 2: the source was read and found wrong.
    EXPECT_EQ(r.exit_status, 1);
    // The whole vectors are compared, so an extra, missing or misplaced message fails as surely as
    // a wrong one.
    EXPECT_EQ(lines_of(r.err), c.messages) << r.err;
    EXPECT_EQ(r.out, "");
    // Installing the same source writes nothing at all.
    ChildResult inst = vrn_test::run_program({kRulec, "--data-dir", dir.file("data"), "src.yaml"}, dir.path());
    EXPECT_EQ(inst.exit_status, 1);
    // Not even the data directory may be created, since all checks come before the first write.
    EXPECT_FALSE(vrn_test::file_exists(dir.file("data")));
  }
}

// None of the yaml files named here exists. The first three runs fail while the arguments are
// parsed, before a source would be opened.
TEST(RulecSource, UsageAndSystemErrorsExitTwo) {
  TempDir dir;
  EXPECT_EQ(rulec({}).exit_status, 2);
  EXPECT_EQ(rulec({"--bogus", "x.yaml"}).exit_status, 2);
  EXPECT_EQ(rulec({"a.yaml", "b.yaml"}).exit_status, 2);
  ChildResult missing = rulec({"--check", dir.file("missing.yaml")});
  // A source that cannot be read is a system error, so --check gives 2 here and not the 1 of an
  // invalid source.
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
  ChildResult dump = rulec({"--dump", dir.file("missing")});
  EXPECT_EQ(dump.exit_status, 2);
  // This content belongs to none of the kinds the dump knows, which counts as an error and not as
  // an empty result.
  vrn_test::write_file(dir.file("junk"), "not a rule file at all, just text");
  EXPECT_EQ(rulec({"--dump", dir.file("junk")}).exit_status, 2);
}

// Numbers are read as YAML writes them: a leading zero is still decimal,
// 0x and 0o give the other bases.
TEST(RulecSource, NumbersInYamlForms) {
  TempDir dir;
  // 0x2a is 42. The id 0100 must come out as 100, where an octal reading would give 64. -0o10 is
  // minus 8, which shows that a sign may stand before the prefix.
  vrn_test::write_file(dir.file("src.yaml"),
                       "sig: 0x2a\nfunctions:\n  - name: mail\nrules:\n"
                       "  - {id: 0100, function: mail, when: [mail_port], level: -0o10}\n");
  ChildResult r = rulec({"--data-dir", dir.file("data"), dir.file("src.yaml")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ChildResult d = rulec({"--dump", dir.file("data/.rules.v2")});
  ASSERT_EQ(d.exit_status, 0) << d.err;
  // The newlines on both sides make this match a whole line, so that `sig 421` would not pass.
  EXPECT_NE(d.out.find("\nsig 42\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("  rule 100 kind 0 level -8 chain any"), std::string::npos) << d.out;
  // In turn: a prefix without digits, a digit outside base 8, a sign after the prefix, and an
  // exponent. The rest of the source is valid, and the message must quote the text as it was
  // written, not a partly read number.
  for (const char* bad : {"0x", "0o9", "0x-5", "1e3"}) {
    vrn_test::write_file(dir.file("bad.yaml"), std::string("sig: ") + bad + "\nrules: []\n");
    ChildResult b = rulec({"--check", dir.file("bad.yaml")});
    EXPECT_EQ(b.exit_status, 1) << bad;
    EXPECT_NE(b.err.find("'sig' must be a number, not '" + std::string(bad) + "'"), std::string::npos) << b.err;
  }
}

// ---- The dump of a small database ------------------------------------------

const char kSmallSource[] =
    "sig: 42\n"
    "signatures:\n"
    "  - name: php\n"
    "    regex: '\\.php$'\n"
    "  - name: evil\n"
    "    literal: 'eval('\n"
    "    confirm: '.*eval\\(base64'\n"
    "functions:\n"
    "  - name: fopen\n"
    "    scan: [param0]\n"
    "  - name: fsockopen\n"
    "rules:\n"
    "  - id: 1001\n"
    "    function: fopen\n"
    "    when: [php, write_mode]\n"
    "    unless: [not_excluded_script]\n"
    "    info: upload\n"
    "  - id: 1002\n"
    "    function: fopen\n"
    "    when: [evil]\n"
    "    chain: 3\n"
    "    level: 2\n"
    "    kind: 1\n"
    "  - id: 2001\n"
    "    function: fsockopen\n"
    "    when: [mail_port]\n"
    "  - id: 3001\n"
    "    request_init: true\n"
    "    when: [php]\n"
    "exclusions:\n"
    "  - '^/var/www/cache/'\n"
    "whitelist:\n"
    "  site: [2001]\n"
    "  scripts:\n"
    "    /var/www/admin.php: [1002, 1001]\n"
    "    /var/www/legacy.php: all\n";

// Goes through the installed file, so the compiler and the dump are tested together. A change to
// bit positions, flags or the printed layout shows up here.
TEST(RulecDump, SmallDatabaseLineByLine) {
  TempDir dir;
  vrn_test::write_file(dir.file("src.yaml"), kSmallSource);
  ChildResult r = rulec({"--data-dir", dir.file("data"), dir.file("src.yaml")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ChildResult d = rulec({"--dump", dir.file("data/.rules.v2")});
  ASSERT_EQ(d.exit_status, 0) << d.err;
  // The signatures take mask bits in source order: php is 0x10000 and evil is 0x20000, followed by
  // 0x40000 for the `unless` of rule 1001. That rule's mask 0x51008 is 0x40000 + 0x10000 + 0x1000
  // (write_mode) + 0x8 (scanned:params). The `unless` bit starts set in the template, the rule
  // demands it, and the exception clears it when not_excluded_script holds. The flags add up the
  // same way: 0x1229 is 0x1000 + 0x200 + 0x20 + 0x8 + 0x1, in the reverse order of the printed
  // names.
  std::vector<std::string> expected = {
      "pd database " + dir.file("data/.rules.v2"),
      "format 1792",
      "sig 42",
      "word_count 1",
      "confirm_base 64",
      "template 0x0000000000041300 = not_excluded_param not_excluded_script write_mode unless:1001",
      "exclusion_db present",
      "domain_db none",
      "databases 3",
      "entry fopen (open entry) letter f flags 0x0000000000001229 = reported scan:params scan:param0 "
      "exclusions:script open_mode",
      "  databases: param0",
      "  exception clears unless:1001 when 0x0000000000000200 = not_excluded_script",
      "  rule 1001 kind 0 level 0 chain any masks 0x0000000000051008 = scanned:params write_mode php "
      "unless:1001",
      "    info \"upload\"",
      "  rule 1002 kind 1 level 2 chain 3 masks 0x0000000000020008 = scanned:params evil",
      "entry fsockopen letter a flags 0x0000000000000801 = reported mail",
      "  databases: (none)",
      "  rule 2001 kind 0 level 0 chain any masks 0x0000000000000800 = mail_port",
      "entry (no name) (request init) letter 0 flags 0x0000000000000010 = scan:script",
      "  databases: script",
      "  rule 3001 kind 0 level 0 chain any masks 0x0000000000010000 = php",
      "confirm 64 sets evil",
  };
  // Compared as a whole, so a line too many fails as well. The full output is printed on failure
  // because it is easier to read than the vector difference.
  EXPECT_EQ(lines_of(d.out), expected) << d.out;

  ChildResult w = rulec({"--dump", dir.file("data/rules_whitelist")});
  ASSERT_EQ(w.exit_status, 0) << w.err;
  // The ids of admin.php keep the order of the source, 1002 before 1001; they are not sorted.
  EXPECT_EQ(lines_of(w.out), (std::vector<std::string>{"whitelist " + dir.file("data/rules_whitelist"),
                                                       "version 4", "site 2001",
                                                       "script /var/www/admin.php 1002 1001",
                                                       "script /var/www/legacy.php all"}));
}

// smtp_port is stored as the mail bit and the port-25 bit together, each
// with its step's flag; in an exception as well.
TEST(RulecDump, SmtpPortIsTheMailBitAndThePortBit) {
  // The two bits are 0x800 and 0x8000, together 0x8800. Rule 2001 adds 0x20000 for its own
  // `unless`, which makes 0x28800, while the signature `local` holds 0x10000. The flags of
  // fsockopen carry both steps as well: 0x8809 is 0x8000 + 0x800 + 0x8 + 0x1. Rule 2002 covers the
  // other side, with smtp_port as the condition that clears an `unless` bit.
  TempDir dir;
  vrn_test::write_file(dir.file("src.yaml"),
                       "signatures:\n  - {name: local, regex: '^localhost$'}\n"
                       "functions: [{name: fsockopen, scan: [params]}, {name: mail, scan: [params]}]\n"
                       "rules:\n"
                       "  - {id: 2001, function: fsockopen, when: [smtp_port], unless: [local]}\n"
                       "  - {id: 2002, function: mail, when: [local], unless: [smtp_port]}\n");
  ChildResult r = rulec({"--data-dir", dir.file("data"), dir.file("src.yaml")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ChildResult d = rulec({"--dump", dir.file("data/.rules.v2")});
  ASSERT_EQ(d.exit_status, 0) << d.err;
  const std::vector<std::string> lines = lines_of(d.out);
  // Only the three lines that show the pair of bits are looked up, wherever they stand, so the
  // test does not depend on the rest of the dump.
  for (const char* line : {"entry fsockopen letter f flags 0x0000000000008809 = reported scan:params mail smtp",
                           "  rule 2001 kind 0 level 0 chain any masks 0x0000000000028800 = mail_port smtp_port unless:2001",
                           "  exception clears unless:2002 when 0x0000000000008800 = mail_port smtp_port"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << d.out;
}

// A file cut short, or with one offset bent, prints what it can but the
// dump fails with the loader's reason: its rules are not what the library
// would use.
TEST(RulecDump, AFileTheLibraryRefusesFailsWithTheReason) {
  TempDir dir;
  vrn_test::write_file(dir.file("src.yaml"), kSmallSource);
  ASSERT_EQ(rulec({"--data-dir", dir.file("data"), dir.file("src.yaml")}).exit_status, 0);
  std::string whole;
  // Both damaged files are derived from these bytes, which the compiler itself wrote, so the
  // damage is the only thing wrong with them.
  ASSERT_TRUE(vrn_test::read_file(dir.file("data/.rules.v2"), &whole));
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The small source gives a word_count of 1, so clearing the field's first byte, the lowest on a
  // little-endian machine, turns the count into 0. The length of the file stays the same, so this
  // case does not overlap with the truncated one.
  std::string bad_words = whole;
  bad_words[offsetof(vrn::pd_header, word_count)] = 0;
  // The truncated case expects only the common start of the message, because the reason behind it
  // depends on where the cut falls. The other case must name the field.
  const std::vector<Case> cases = {
      {"truncated", whole.substr(0, whole.size() * 2 / 3), "the library refuses this pd database: "},
      {"word count", bad_words, "the library refuses this pd database: word_count"},
  };
  // The case name serves as the file name too, so it must be unique and free of slashes.
  for (const Case& c : cases) {
    vrn_test::write_file(dir.file(c.name), c.bytes);
    ChildResult d = rulec({"--dump", dir.file(c.name)});
    EXPECT_EQ(d.exit_status, 2) << c.name;
    // The heading still reaches standard output although the exit status is 2: printing and
    // refusing are separate results.
    EXPECT_NE(d.out.find("pd database " + dir.file(c.name)), std::string::npos) << c.name;
    EXPECT_NE(d.err.find(c.reason), std::string::npos) << c.name << ": " << d.err;
  }
  // The undamaged file still dumps with status 0, which ties the failures above to the damage.
  EXPECT_EQ(rulec({"--dump", dir.file("data/.rules.v2")}).exit_status, 0);
}

// Runs inside the temporary directory under a relative name, which is also how the name appears in
// the report.
TEST(RulecDump, CheckWritesNothingAndReportsTheSizes) {
  TempDir dir;
  vrn_test::write_file(dir.file("src.yaml"), kSmallSource);
  ChildResult r = vrn_test::run_program({kRulec, "--check", "src.yaml"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The four rules are 1001, 1002, 2001 and 3001. The three entries are fopen, fsockopen and
  // request init, and the two signatures are php and evil. The exclusion pattern is not counted as
  // a signature.
  EXPECT_EQ(r.out, "src.yaml: ok: 4 rules in 3 entries, 2 signatures, 1 mask words\n");
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"src.yaml"});
}

// ---- Atomic install ----------------------------------------------------------

// A source of `n` signatures, one rule each on fopen, with signature number
// `sig` and a whitelist entry that names the first rule.
std::string numbered_source(int n, int sig) {
  // `sig` goes into the database as its number and into the whitelist as a path, such as
  // /var/www/s2.php for 2. Each of the two files can therefore be traced to the source it came
  // from, which is what loads_whole relies on.
  std::string s = "sig: " + std::to_string(sig) + "\nsignatures:\n";
  // Each signature has a different pattern, so `n` controls both the size of the database and the
  // time it takes to compile.
  for (int i = 0; i < n; i++)
    s += "  - name: s" + std::to_string(i) + "\n    regex: 'evil" + std::to_string(i) + "[a-z]+\\.php'\n";
  s += "functions:\n  - name: fopen\n    scan: [param0]\nrules:\n";
  // Ids run from 1000 to 1000 + n - 1. With `n` of at least 1 the whitelist's rule 1000 exists;
  // with 0 the source would be refused.
  for (int i = 0; i < n; i++)
    s += "  - id: " + std::to_string(1000 + i) + "\n    function: fopen\n    when: [s" + std::to_string(i) + "]\n";
  s += "whitelist:\n  scripts:\n    /var/www/s" + std::to_string(sig) + ".php: [1000]\n";
  return s;
}

// Loads the data directory in a child as a host does: 0 when the rules
// load and are whole, that is their sig and the whitelist file form one of
// the pairs of `installs`.
int loads_whole(const std::string& data, const std::vector<std::pair<int, std::string>>& installs) {
  // A child process gives each call a library that has loaded nothing yet, so an earlier call
  // cannot supply the rules. The exit status tells which step failed: 10 setting the directory, 11
  // loading, 12 a known sig beside the wrong whitelist, 13 a sig that is not in `installs`.
  ChildResult r = vrn_test::run_in_child([&] {
    if (vrn_set_data_directory(data.c_str()) != 0) return 10;
    if (vrn_make_global_copy(nullptr) != 0) return 11;
    int64_t sig = vrn_get_current_db_sig();
    std::string wl = read(data + "/rules_whitelist");
    bool sig_known = false;
    // A pair with the right sig but another whitelist does not end the search, because the same
    // sig may be listed twice with different whitelists, as the kill test does with sig 1.
    for (const auto& [s, bytes] : installs) {
      if (sig != s) continue;
      sig_known = true;
      if (wl == bytes) return 0;
    }
    return sig_known ? 12 : 13;
  });
  return r.exit_status;
}

// Runs vrn-rulec in a child that first applies `prepare`.
ChildResult rulec_with(const std::vector<std::string>& args, const std::function<void()>& prepare) {
  // `prepare` runs in the child between fork and exec. Resource limits and ignored signals survive
  // execv, so they reach the compiler while the test process itself stays unlimited.
  return vrn_test::run_in_child([&] {
    prepare();
    std::vector<std::string> argv = {kRulec};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers refer to the strings in `argv`, which must not change from here on. execv needs
    // the closing null pointer to find the end of the list.
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
    p.push_back(nullptr);
    // execv returns only when it fails. 127 then stands apart from the compiler's own 0, 1 and 2.
    execv(p[0], p.data());
    return 127;
  });
}

// ---- Installed bytes ---------------------------------------------------------

uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325u;
  // The loop variable has to be unsigned char: a signed byte from 0x80 up would be sign-extended
  // and change the upper bits of the hash as well.
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// Reads from the highest byte down, so the result is the same on any host: the bytes 2a 01
// followed by six zeros give 0x12a. There is no range check, so the caller must know that eight
// bytes exist at `at`.
uint64_t le64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The inverse of le64. It overwrites eight existing bytes and never makes the string longer.
void put_le64(std::string* b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// A region dump with its writer's addresses taken out: the region's plain
// bytes with every relocated word holding its target offset, after the
// relocation table. Also gives the relocations, to check the mapped twin.
std::string address_free(const std::string& dump, std::vector<std::pair<uint64_t, uint64_t>>* relocs) {
  // 21 bytes are needed before both numbers can be read. For a malformed dump the function returns
  // a short text, whose digest then fails to match in the caller.
  if (dump.size() < 21 || dump[0] != 28) return "not a region dump";
  const uint64_t n = le64(dump, 1), m = le64(dump, 13);
  // With two relocations and a region of 100 bytes the file must have 21 + 32 + 100 = 153 bytes.
  // The equality also keeps the table reads below inside the string.
  if (dump.size() != 21 + 16 * m + n) return "bad size";
  std::string plain = dump.substr(21 + 16 * m);
  const unsigned char key = vrn::rules_dump_key;
  // Each byte was xored with the key and with the two encoded bytes before it. Going from the end
  // backwards leaves those two still encoded when they are needed; going forward would mix in
  // plain bytes and give a wrong result. The first two bytes lack such neighbours. Testing `i-- >
  // 0` ends the loop at 0 without wrapping the unsigned index, and skips an empty region.
  for (size_t i = plain.size(); i-- > 0;) {
    unsigned char c = static_cast<unsigned char>(plain[i]) ^ key;
    if (i >= 2) c ^= static_cast<unsigned char>(plain[i - 1]) ^ static_cast<unsigned char>(plain[i - 2]);
    plain[i] = static_cast<char>(c);
  }
  // Runs after the decoding, since the words to replace are words of the plain region. The stored
  // pointer depends on where the writer had the region in memory; the target offset does not.
  for (uint64_t r = 0; r < m; r++) {
    uint64_t word = le64(dump, 21 + 16 * r), target = le64(dump, 29 + 16 * r);
    relocs->push_back({word, target});
    put_le64(&plain, word, target);
  }
  // The result starts with the eight bytes of m and the table, followed by the plain region. The
  // first 13 bytes of the dump are left out, so they do not count in the digest.
  return dump.substr(13, 8 + 16 * m) + plain;
}

// Every file the compiler installs from a source that uses each part of the
// language once, against digests recorded from an earlier compiler: the pd
// database and the whitelist byte for byte, each region dump without its
// writer's addresses, and each mapped dump as exactly its region dump laid
// out for its own address.
TEST(RulecInstall, EveryPartInstallsTheRecordedBytes) {
  // The digests pin the exact output, so a deliberate change of a format or of this source needs
  // new values.
  TempDir dir;
  const std::string data = dir.file("data");
  ChildResult r = rulec({"--data-dir", data, std::string(VRN_TOOLS_TESTDATA) + "/every_part.yaml"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  struct Expect {
    const char* rel;
    uint64_t digest;
    const char* mapped;  // its mapped dump, or null
  };
  // The first two files are hashed as they are. The others go through address_free first, because
  // their raw bytes hold addresses that need not be the same on the next run.
  const Expect files[] = {
      {".rules.v2", 0x7ce41e49cfe80dc7, nullptr},
      {"rules_whitelist", 0x77d510bd37257618, nullptr},
      {".rules", 0x25e1f0b79e01d863, ".rulesdump"},
      {"phpvarnoth.compiled.rules/autorules.slist", 0xda8d9b838654ace5, "phpvarnoth.compiled.rules/autorules.slistdump"},
      {"phpvarnoth.compiled.rules/rulec-0001.srule", 0xb9a0e290a5e5f93c, "phpvarnoth.compiled.rules/rulec-0001.sruledump"},
      {"phpvarnoth.compiled.rules/rulec-0002.srule", 0x6b917c659d9d912b, "phpvarnoth.compiled.rules/rulec-0002.sruledump"},
  };
  for (const Expect& e : files) {
    SCOPED_TRACE(e.rel);
    const std::string bytes = read(data + "/" + e.rel);
    std::vector<std::pair<uint64_t, uint64_t>> relocs;
    const std::string content = e.mapped ? address_free(bytes, &relocs) : bytes;
    // On failure the digest that was found is printed in hex, in the form the table uses.
    EXPECT_EQ(fnv1a(content), e.digest) << std::hex << "0x" << fnv1a(content);
    // A file without a mapped twin is finished at this point; `relocs` was never filled for it.
    if (!e.mapped) continue;
    const std::string mapped = read(data + "/" + e.mapped);
    // An ASSERT, because the lines below read the 32-byte header and must not run on a shorter
    // file.
    ASSERT_GE(mapped.size(), 32u);
    // The header holds the address of the mapping at 8, the offset of the region at 16 and its
    // size at 24. The region follows the header directly, so it begins 32 bytes after the
    // mapping's address.
    const uint64_t base = le64(mapped, 8) + 32;
    EXPECT_EQ(le64(mapped, 16), 32u);
    // The region is the last part of `content`, so taking that many bytes from the end skips the
    // count and the table.
    std::string expect = content.substr(content.size() - le64(mapped, 24));
    // Turns target offsets back into addresses. With a mapping at 0x10000 the base is 0x10020, so
    // a target of 0x40 is stored as 0x10060.
    for (const auto& [word, target] : relocs) put_le64(&expect, word, base + target);
    EXPECT_EQ(mapped.substr(32), expect);
  }
}

TEST(RulecInstall, FailedWritesLeaveThePreviousRulesWhole) {
  TempDir dir;
  const std::string data = dir.file("data");
  // Ten times as many signatures make b's database larger than a's. A limit of a's size then lets
  // b's small whitelist through but stops its database.
  vrn_test::write_file(dir.file("a.yaml"), numbered_source(20, 1));
  vrn_test::write_file(dir.file("b.yaml"), numbered_source(200, 2));
  ASSERT_EQ(rulec({"--data-dir", data, dir.file("a.yaml")}).exit_status, 0);
  const std::string pd_a = read(data + "/.rules.v2");
  const std::string wl_a = read(data + "/rules_whitelist");
  // Shows first that a's rules load, so that a later failure can be blamed on the interrupted
  // install.
  ASSERT_EQ(loads_whole(data, {{1, wl_a}}), 0);

  // Writes fail with EFBIG at a size between the two files' sizes.
  for (rlim_t limit : {rlim_t{0}, rlim_t{30}, rlim_t{pd_a.size()}}) {
    SCOPED_TRACE(limit);
    ChildResult r = rulec_with({"--data-dir", data, dir.file("b.yaml")}, [&] {
      // With SIGXFSZ ignored, a write beyond the limit returns an error, and the compiler has the
      // chance to clean up and report it. The default action would end the process.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
    });
    // 2 and not 1: the source is valid, the system refused the write.
    EXPECT_EQ(r.exit_status, 2) << r.err;
    // The captured standard error is a file under the same limit.
    if (limit == pd_a.size()) {
      EXPECT_NE(r.err.find("the installed files are unchanged"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read(data + "/.rules.v2"), pd_a);
    EXPECT_EQ(read(data + "/rules_whitelist"), wl_a);
    // No temporary file is left behind.
    EXPECT_EQ(dir_names(data), (std::vector<std::string>{".rules.v2", ".vrn-lock", "rules_whitelist"}));
    EXPECT_EQ(loads_whole(data, {{1, wl_a}}), 0);
  }

  // The same limit with the signal's default action kills the compiler in
  // the middle of a write.
  ChildResult killed = rulec_with({"--data-dir", data, dir.file("b.yaml")}, [&] {
    struct rlimit rl = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &rl);
  });
  // Proves that the limit was really hit. Had the compiler exited by itself, the comparisons below
  // would say nothing about being killed.
  EXPECT_EQ(killed.term_signal, SIGXFSZ);
  EXPECT_EQ(read(data + "/.rules.v2"), pd_a);
  EXPECT_EQ(read(data + "/rules_whitelist"), wl_a);
  EXPECT_EQ(loads_whole(data, {{1, wl_a}}), 0);
}

TEST(RulecInstall, KilledAtAnyPointTheRulesStayWhole) {
  TempDir dir;
  const std::string data = dir.file("data");
  vrn_test::write_file(dir.file("a.yaml"), numbered_source(20, 1));
  // 400 signatures make the run long enough for the kills to land inside it.
  vrn_test::write_file(dir.file("b.yaml"), numbered_source(400, 2));
  ASSERT_EQ(rulec({"--data-dir", data, dir.file("a.yaml")}).exit_status, 0);
  const std::string wl_a = read(data + "/rules_whitelist");

  // How long a whole install of b takes, into a directory of its own.
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  // Uses its own directory so that `data` still holds a, and leaves b's whitelist behind to
  // compare with.
  ASSERT_EQ(rulec({"--data-dir", dir.file("b-alone"), dir.file("b.yaml")}).exit_status, 0);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const std::string wl_b = read(dir.file("b-alone/rules_whitelist"));
  const long total_us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;

  // Kills spread over the run, most of them near its end where the files
  // are written and renamed.
  std::vector<long> at_us;
  // Kills at a quarter, half and three quarters of the measured time. For a run of 200000
  // microseconds these are 50000, 100000 and 150000.
  for (int i = 1; i <= 3; i++) at_us.push_back(total_us * i / 4);
  // Eight more, from 88 to 95 percent in steps of one: 176000 to 190000 in the same example. They
  // follow the measured time, so a slower machine moves them along.
  for (int i = 0; i < 8; i++) at_us.push_back(total_us * (88 + i) / 100);
  int finished = 0;
  for (long us : at_us) {
    SCOPED_TRACE(us);
    // Forked by hand because the parent has to hold the pid and act while the compiler is still
    // running.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(kRulec.c_str(), kRulec.c_str(), "--data-dir", data.c_str(), dir.file("b.yaml").c_str(),
            static_cast<char*>(nullptr));
      // _exit skips the exit handlers and the buffered output that the child inherited from the
      // test process.
      _exit(127);
    }
    usleep(static_cast<useconds_t>(us));
    // The child has not been waited for yet, so its pid cannot belong to another process even if
    // it has already ended. The signal then simply has no effect.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // True when the compiler ended by itself before the signal, whatever its exit status.
    if (WIFEXITED(status)) finished++;
    // The whitelist is renamed before the database: a kill between the two
    // renames leaves the new whitelist beside the old database.
    EXPECT_EQ(loads_whole(data, {{1, wl_a}, {1, wl_b}, {2, wl_b}}), 0);
    // Go back to a for the next kill, so that each one interrupts a change.
    ASSERT_EQ(rulec({"--data-dir", data, dir.file("a.yaml")}).exit_status, 0);
  }
  // Most kills must have interrupted the run.
  EXPECT_LT(finished, static_cast<int>(at_us.size()));
}

}  // namespace
