// Runs one fuzz harness's entry over every file of the directories named on
// the command line (its seed corpus and the inputs that once failed), so the
// normal test suites replay them. A failing input crashes or aborts the
// program, as it did the fuzzer; the name of each file is printed first.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
#define VRN_NO_LSAN 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define VRN_NO_LSAN 1
#endif
#endif

#ifdef VRN_NO_LSAN
// Without the sanitizer runtime, the leak checker's switches do nothing.
extern "C" void __lsan_disable() {}
extern "C" void __lsan_enable() {}
#endif

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    DIR* d = opendir(argv[i]);
    if (d == nullptr) continue;  // a harness without regressions yet
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = std::string(argv[i]) + "/" + name;
      std::vector<uint8_t> data;
      if (!read_file(path, &data)) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), data.size());
      // The harness gets its own heap copy of exactly the input's size.
      uint8_t* copy = new uint8_t[data.size() + (data.empty() ? 1 : 0)];
      memcpy(copy, data.data(), data.size());
      LLVMFuzzerTestOneInput(copy, data.size());
      delete[] copy;
      ++runs;
    }
  }
  fprintf(stderr, "%zu inputs replayed\n", runs);
  return runs > 0 ? 0 : 1;
}
