// A file that lives only in memory (memfd), for the file-based region dump
// writer and mapped-dump converter: the builder's writers hand their callers
// bytes, and nothing of a build touches a directory until the install.
#pragma once

#include <string>

namespace vrn::builder {

class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  // A path that opens this file (in this process and in its children).
  std::string path() const;
  bool write(const std::string& bytes);
  bool read(std::string* out) const;

 private:
  int fd_ = -1;
};

}  // namespace vrn::builder
