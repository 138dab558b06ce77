// The danger-mark lookup against the bare fstatat it needs, in one run: a
// plain file that is not marked (the usual case: marker lookup, then the
// link test), a marked plain file, and a symbolic link whose target is
// looked up too. Beside them the system calls alone, with the marker name
// computed beforehand. Prints the ratio of each lookup to the bare calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/ratio_reporter.h"
#include "vrn.h"

namespace {

struct Site {
  std::string root, site, malware;
  std::string plain, marked, link;  // absolute paths
  std::string plain_marker;         // marker name of `plain` (not present)
  std::string marked_marker;        // marker name of `marked` (present)
  int fd = -1;
};

Site& site() {
  static Site s;
  return s;
}

std::string marker_name(const std::string& path) {
  char hex[64];
  vrn_make_sha256_ex(path.data(), path.size(), hex);
  return std::string(hex, 64);
}

bool make_site() {
  Site& s = site();
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vrn-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return false;
  s.root = templ;
  s.site = s.root + "/var/www/site/wp-content/uploads/2025";
  s.malware = s.root + "/malware";
  std::filesystem::create_directories(s.site);
  std::filesystem::create_directories(s.malware);
  s.plain = s.site + "/image-upload-handler.php";
  s.marked = s.site + "/shell.php";
  s.link = s.site + "/alias.php";
  for (const std::string* p : {&s.plain, &s.marked}) {
    FILE* f = fopen(p->c_str(), "w");
    if (f == nullptr) return false;
    fputs("<?php\n", f);
    fclose(f);
  }
  if (symlink("image-upload-handler.php", s.link.c_str()) != 0) return false;
  FILE* m = fopen((s.malware + "/" + marker_name(s.marked)).c_str(), "w");
  if (m == nullptr) return false;
  fclose(m);
  s.plain_marker = marker_name(s.plain);
  s.marked_marker = marker_name(s.marked);
  s.fd = open(s.malware.c_str(), O_RDONLY | O_DIRECTORY);
  return s.fd >= 0;
}

void BM_DangerMark(benchmark::State& state, const std::string* path, int want) {
  const Site& s = site();
  std::string script = s.site + "/index.php";
  for (auto _ : state) {
    int got = vrn_check_if_file_marked_as_danger(path->c_str(), script.c_str(), s.fd);
    if (got != want) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(got);
  }
}

// The marker name alone: one SHA-256 of the path as hex.
void BM_MarkerName(benchmark::State& state) {
  const Site& s = site();
  char hex[64];
  for (auto _ : state) {
    vrn_make_sha256_ex(s.plain.data(), s.plain.size(), hex);
    benchmark::DoNotOptimize(hex);
  }
}

// The one fstatat a marked plain file costs.
void BM_BareFstatat(benchmark::State& state) {
  const Site& s = site();
  struct stat st;
  const std::string& name = state.range(0) != 0 ? s.marked_marker : s.plain_marker;
  for (auto _ : state) benchmark::DoNotOptimize(fstatat(s.fd, name.c_str(), &st, 0));
}

// The calls an unmarked plain file costs: the marker lookup and the link
// test (readlink, which fails for a plain file).
void BM_BareFstatatReadlink(benchmark::State& state) {
  const Site& s = site();
  struct stat st;
  char buf[4096];
  for (auto _ : state) {
    benchmark::DoNotOptimize(fstatat(s.fd, s.plain_marker.c_str(), &st, 0));
    benchmark::DoNotOptimize(readlink(s.plain.c_str(), buf, sizeof buf - 1));
  }
}

// The calls an unmarked symbolic link costs: two marker lookups and the
// readlink between them.
void BM_BareLinkCalls(benchmark::State& state) {
  const Site& s = site();
  struct stat st;
  char buf[4096];
  for (auto _ : state) {
    benchmark::DoNotOptimize(fstatat(s.fd, s.plain_marker.c_str(), &st, 0));
    benchmark::DoNotOptimize(readlink(s.link.c_str(), buf, sizeof buf - 1));
    benchmark::DoNotOptimize(fstatat(s.fd, s.plain_marker.c_str(), &st, 0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!make_site()) {
    fprintf(stderr, "cannot set up the benchmark directory\n");
    return 1;
  }
  Site& s = site();
  // Relative parameters, as a PHP call names them.
  static const std::string plain_rel = "image-upload-handler.php";
  static const std::string marked_rel = "./shell.php";
  static const std::string link_rel = "alias.php";
  benchmark::RegisterBenchmark("danger_mark/marked_plain", BM_DangerMark, &marked_rel, 1);
  benchmark::RegisterBenchmark("bare/fstatat_found", BM_BareFstatat)->Arg(1);
  benchmark::RegisterBenchmark("bare/fstatat", BM_BareFstatat)->Arg(0);
  benchmark::RegisterBenchmark("bare/marker_name", BM_MarkerName);
  benchmark::RegisterBenchmark("danger_mark/unmarked_plain", BM_DangerMark, &plain_rel, 0);
  benchmark::RegisterBenchmark("bare/fstatat+readlink", BM_BareFstatatReadlink);
  benchmark::RegisterBenchmark("danger_mark/unmarked_link", BM_DangerMark, &link_rel, 0);
  benchmark::RegisterBenchmark("bare/fstatat+readlink+fstatat", BM_BareLinkCalls);
  int rc = vrn_bench::run_with_ratios(argc, argv, [](const vrn_bench::RatioReporter& r) {
    r.print_ratio("danger_mark/marked_plain", "bare/fstatat_found/1");
    r.print_ratio("danger_mark/unmarked_plain", "bare/fstatat/0");
    r.print_ratio("danger_mark/unmarked_plain", "bare/fstatat+readlink");
    r.print_ratio("danger_mark/unmarked_link", "bare/fstatat+readlink+fstatat");
  });
  close(s.fd);
  std::filesystem::remove_all(s.root);
  return rc;
}
