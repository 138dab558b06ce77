// vrn-rulec: compiles a rule source (YAML) into the files the library
// reads and installs them into a data directory, checks a source without
// writing, or prints what an installed file holds.
//
//   vrn-rulec [--data-dir DIR] SOURCE.yaml
//   vrn-rulec --check SOURCE.yaml
//   vrn-rulec --dump FILE
//
// Exit status: 0 success; 1 the source is invalid (each problem on standard
// error as FILE:LINE:COLUMN: message); 2 a usage or system error.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/rule_source.h"
#include "builder/rule_source_install.h"
#include "tools/rule_yaml.h"
#include "tools/rulec_dump.h"
#include "util/paths.h"

namespace {

using vrn::builder::Diagnostic;

// Returned for problems in the source text itself, whether the reader, the rule compiler or the
// database builder finds them. A source that cannot even be opened gives kExitUsage instead, so a
// calling script can tell a bad rule from a bad path.
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;
// Sources at least this large get a progress indication on a terminal.
constexpr size_t kProgressSignatures = 1000;

// Returns the exit status so that a caller can write `return usage()`. The --help branch drops
// that value and exits 0.
int usage() {
  fprintf(stderr,
          "usage: vrn-rulec [--data-dir DIR] SOURCE.yaml   compile and install\n"
          "       vrn-rulec --check SOURCE.yaml            check without writing\n"
          "       vrn-rulec --dump FILE                    print an installed file\n");
  return kExitUsage;
}

// Stays silent until `on` is set, which can only happen after the source is read, because the
// signature count decides it.
struct Progress {
  bool on = false;
  void step(const char* what) {
    if (on) fprintf(stderr, "vrn-rulec: %s\n", what);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir = vrn::kDefaultDataDir;
  bool check_only = false;
  std::string dump_path, source_path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // When the option is the last argument, `i + 1 < argc` fails and it falls through to the
    // unknown-option branch, which exits 2.
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a.rfind("--data-dir=", 0) == 0) {
      // 11 is the length of "--data-dir=". Nothing after the sign gives an empty directory, which
      // is refused further down.
      data_dir = a.substr(11);
    } else if (a == "--check") {
      check_only = true;
    } else if (a == "--dump" && i + 1 < argc) {
      dump_path = argv[++i];
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "vrn-rulec: unknown option %s\n", a.c_str());
      return usage();
    } else if (source_path.empty()) {
      source_path = a;
    } else {
      fprintf(stderr, "vrn-rulec: one source at a time (%s and %s)\n", source_path.c_str(), a.c_str());
      return usage();
    }
  }

  // Dumping excludes a source and --check, but a --data-dir given beside it has no effect.
  if (!dump_path.empty()) {
    if (!source_path.empty() || check_only) return usage();
    std::string err;
    if (!vrn::tools::dump_rule_file(dump_path, stdout, &err)) {
      fprintf(stderr, "vrn-rulec: %s\n", err.c_str());
      return kExitUsage;
    }
    // Buffered output may fail only when it is written out, on a full disk for instance, so the
    // flush decides the exit status.
    return fflush(stdout) == 0 ? 0 : kExitUsage;
  }
  if (source_path.empty()) return usage();
  if (data_dir.empty()) {
    fprintf(stderr, "vrn-rulec: the data directory is empty\n");
    return kExitUsage;
  }

  std::string text;
  if (source_path == "-") {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    source_path = "<stdin>";
  } else if (!vrn::builder::read_whole_file(source_path, &text)) {
    fprintf(stderr, "vrn-rulec: cannot read %s: %s\n", source_path.c_str(), strerror(errno));
    return kExitUsage;
  }

  Progress progress;
  std::vector<Diagnostic> diags;
  vrn::builder::RuleSource src;
  // The result is kept apart from `ok` so that a source with reading problems still goes through
  // the compiler when it parsed. The user then gets both sets of messages in one run, and the exit
  // status is still 1.
  bool read_ok = vrn::tools::read_rule_source(text, &src, &diags);
  progress.on = isatty(2) && src.signatures.size() >= kProgressSignatures;
  if (progress.on) {
    std::string m = "checking " + std::to_string(src.signatures.size()) + " signatures and " +
                    std::to_string(src.rules.size()) + " rules";
    progress.step(m.c_str());
  }
  vrn::builder::CompiledRules compiled;
  // A text that is not a mapping of fields has nothing more to check.
  bool ok = src.parsed && vrn::builder::compile_rule_source(src, &compiled, &diags) && read_ok;

  std::string pd_bytes;
  if (ok) {
    if (progress.on) {
      std::string m = "compiling " + std::to_string(compiled.pd.databases.size()) + " pattern databases";
      progress.step(m.c_str());
    }
    // The builder can add diagnostics of its own, so printing has to wait until it has run.
    ok = vrn::builder::build_pd_bytes(compiled, &pd_bytes, &diags);
  }
  // The reader, compiler and builder append in turn, so positions are mixed until sorted: 3:27
  // goes before 4:13. The sort is stable, so messages at the same position keep the order in which
  // they were found.
  std::stable_sort(diags.begin(), diags.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return a.pos.line != b.pos.line ? a.pos.line < b.pos.line : a.pos.column < b.pos.column;
  });
  for (const Diagnostic& d : diags)
    fprintf(stderr, "%s\n", vrn::builder::format_diagnostic(source_path, d).c_str());
  if (!ok) return kExitInvalid;

  // Summed over entries, so a rule held by two entries counts twice.
  size_t rule_count = 0;
  for (const auto& e : compiled.pd.entries) rule_count += e.rules.size();
  if (check_only) {
    printf("%s: ok: %zu rules in %zu entries, %zu signatures, %d mask words\n", source_path.c_str(),
           rule_count, compiled.pd.entries.size(), compiled.signature_count, compiled.pd.word_count);
    return 0;
  }

  // Everything is checked and compiled: now the files, whitelist first.
  std::vector<vrn::builder::StagedFile> files;
  std::string err;
  // `pd_bytes` is moved away here and must not be read afterwards.
  if (!vrn::builder::stage_compiled(compiled, std::move(pd_bytes), &files, &err)) {
    fprintf(stderr, "vrn-rulec: %s; nothing was installed\n", err.c_str());
    return kExitUsage;
  }
  progress.step("installing");
  if (!vrn::builder::install_staged(data_dir, files, &err)) {
    fprintf(stderr, "vrn-rulec: %s; the installed files are unchanged\n", err.c_str());
    return kExitUsage;
  }
  // Reported only after the install succeeded, so each line tells of something already done.
  for (const auto& f : files) {
    if (f.remove)
      printf("no pd database: %s/%s is gone (a rules copy is used only without one)\n", data_dir.c_str(),
             f.rel.c_str());
    else
      printf("installed %s/%s (%zu bytes)\n", data_dir.c_str(), f.rel.c_str(), f.bytes.size());
  }
  if (compiled.write_pd)
    printf("%zu rules in %zu entries, %zu signatures\n", rule_count, compiled.pd.entries.size(),
           compiled.signature_count);
  if (compiled.rules_copy)
    printf("rules copy: %zu rules in %zu chains\n", compiled.rules_copy->rules.size(),
           compiled.rules_copy->chains.size());
  // The new files are already in place here, so a failing flush means that only the report was
  // lost.
  return fflush(stdout) == 0 ? 0 : kExitUsage;
}
