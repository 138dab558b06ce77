// The exclusion check over a call with ten parameters, none of which
// matches (so every one is resolved and tested), against ten bare pcre_exec
// calls of the same compiled block over the same resolved texts, and against
// the resolution and the bare calls written out by hand. The check resolves
// each parameter against the script's directory with realpath, which asks
// the file system once per path component; that is most of what it costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exclusion/exclusion_list.h"
#include "ratio_reporter.h"
#include "vrn.h"

namespace {

// An administrator's list as the compiler joins it: (first)|second|...
const char kPattern[] =
    "(^/var/www/[^/]+/wp-content/cache/)|^/tmp/sess_[0-9a-f]+$|\\.log$|/node_modules/"
    "|^/home/[^/]+/public_html/stats/|/vendor/composer/installed\\.php$|\\.bak$"
    "|/wp-content/uploads/[0-9]{4}/[0-9]{2}/[^/]+\\.jpg$|^/usr/share/php/|/\\.git/"
    "|/backup-[0-9]{8}\\.zip$|/smarty/templates_c/|/storage/framework/views/";

// Parameters of one call: paths the script names, relative and absolute,
// existing and not, and a mode argument.
const char* const kParams[10] = {
    "inc/config.php",       "../site/lib/db.php", "templates/header.php", "uploads/x.php",
    "./inc/../lib/db.php",  "missing/y.php",      "w",                    "lib/cache.php",
    "/etc/hostname-absent", "inc/functions.php",
};

struct Setup {
  std::string dir;
  std::string resolved[10];
  const void* block = nullptr;
  bool ok = false;

  Setup() {
    char templ[] = "/tmp/vrn-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    char real[4096];
    if (realpath(templ, real) == nullptr) return;
    dir = real;
    for (const char* d : {"/site", "/site/inc", "/site/lib", "/site/templates"}) {
      mkdir((dir + d).c_str(), 0755);
    }
    for (const char* f : {"/site/inc/config.php", "/site/lib/db.php", "/site/templates/header.php",
                          "/site/lib/cache.php", "/site/inc/functions.php"}) {
      std::ofstream(dir + f) << "<?php\n";
    }
    // The compiled file, written as the compiler writes it, then loaded.
    const char* err = nullptr;
    int off = 0;
    pcre* re = pcre_compile(kPattern, 0, &err, &off, nullptr);
    size_t size = 0;
    if (re == nullptr || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0) return;
    std::ofstream(dir + "/pd-combined-compiled", std::ios::binary)
        .write(reinterpret_cast<const char*>(re), static_cast<std::streamsize>(size));
    pcre_free(re);
    vrn_set_data_directory(dir.c_str());
    vrn_load_exclude_list("/");
    block = vrn::exclusion::loaded_pattern();
    if (block == nullptr) return;

    std::string script = dir + "/site/index.php";
    vrn_set_cur_php_fname(script.c_str(), nullptr, 1);
    vrn_free_func_params_new();
    std::string base = dir + "/site";
    for (int i = 0; i < 10; ++i) {
      vrn_add_func_param_new(kParams[i], strlen(kParams[i]));
      char out[4096];
      resolved[i] = vrn_translate_to_real_path(kParams[i], base.c_str(), out, sizeof out) == 0
                        ? out
                        : kParams[i];
    }
    // Every parameter must reach the pattern: nothing may match.
    ok = vrn_check_exclude_list() == 0;
  }
  ~Setup() {
    vrn_free_exclude_list();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

Setup* setup = nullptr;

void BM_CheckExcludeList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vrn_check_exclude_list());
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_CheckExcludeList);

// Ten bare pcre_exec calls over the texts the check ends up testing.
void BM_BarePcreExec(benchmark::State& state) {
  const pcre* re = static_cast<const pcre*>(setup->block);
  int ovector[30];
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& s : setup->resolved) {
      hits += pcre_exec(re, nullptr, s.data(), static_cast<int>(s.size()), 0,
                        PCRE_NO_START_OPTIMIZE, ovector, 30) > 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_BarePcreExec);

// The same work written out: resolve each parameter, then a bare pcre_exec.
void BM_ResolveThenPcreExec(benchmark::State& state) {
  const pcre* re = static_cast<const pcre*>(setup->block);
  std::string base = setup->dir + "/site";
  char out[4096];
  int ovector[30];
  for (auto _ : state) {
    int hits = 0;
    for (const char* p : kParams) {
      const char* s = vrn_translate_to_real_path(p, base.c_str(), out, sizeof out) == 0 ? out : p;
      hits += pcre_exec(re, nullptr, s, static_cast<int>(strlen(s)), 0, PCRE_NO_START_OPTIMIZE,
                        ovector, 30) > 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_ResolveThenPcreExec);

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  if (!s.ok) {
    fprintf(stderr, "exclusion benchmark: setup failed\n");
    return 1;
  }
  setup = &s;
  return vrn_bench::run_with_ratios(argc, argv, [](const vrn_bench::RatioReporter& r) {
    r.print_ratio("BM_CheckExcludeList", "BM_BarePcreExec");
    r.print_ratio("BM_CheckExcludeList", "BM_ResolveThenPcreExec");
  });
}
