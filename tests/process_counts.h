// What a process holds, read from /proc: open descriptors, mappings, the
// mappings of files under a directory, and the resident size. The long-run
// suites compare them between the start and the end of a run.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace vrn_test {

// Open descriptors (the one the listing itself uses is not counted).
inline int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;
}

// Lines of /proc/self/maps; with `under` not empty, only the lines that
// contain it (the mappings of files under a directory).
inline int mappings(const std::string& under = "") {
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return -1;
  int n = 0;
  char line[8192];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (under.empty() || strstr(line, under.c_str()) != nullptr) n++;
  }
  fclose(f);
  return n;
}

// Resident set size in kilobytes.
inline long resident_kb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
  }
  fclose(f);
  return kb;
}

// A count from the environment, or `fallback` when unset or not a number.
inline long env_count(const char* name, long fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

}  // namespace vrn_test
