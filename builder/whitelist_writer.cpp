/*
 * Encodes whitelist records as version 3 or 4 bytes in memory, which install_whitelist then writes
 * out unchanged. When a record breaks a limit, out still holds what was added before it, so use it
 * only after true.
 */
#include "builder/whitelist_writer.h"

#include "util/atomic_file.h"
#include "util/coding.h"

namespace vrn::builder {

namespace {

void put_u32(std::string* out, uint32_t v) {
  char b[4];
  store_u32(b, v);
  out->append(b, 4);
}

}  // namespace

bool make_whitelist_v3(const std::vector<WhitelistRecord>& records, std::string* out) {
  out->clear();
  put_u32(out, 3);
  for (const WhitelistRecord& r : records) {
    if (r.path.size() >= 4096 || r.ids.size() > 32) return false;
    // Bytes 0 to 3 stay zero, the path starts at 4 and the numbers at 4100: 4100 + 32 * 4 = 4228.
    std::string rec(4228, '\0');
    rec.replace(4, r.path.size(), r.path);
    for (size_t i = 0; i < r.ids.size(); i++) store_u32(&rec[4100 + 4 * i], r.ids[i]);
    out->append(rec);
  }
  return true;
}

bool make_whitelist_v4(const std::vector<WhitelistRecord>& records, std::string* out) {
  out->clear();
  put_u32(out, 4);
  for (const WhitelistRecord& r : records) {
    if (r.path.size() + 1 > 65535 || r.ids.size() > 255) return false;
    char len[2];
    // The length counts the NUL, so an empty path is stored as 1.
    store_u16(len, static_cast<uint16_t>(r.path.size() + 1));
    out->append(len, 2);
    out->append(r.path);
    out->push_back('\0');
    out->push_back(static_cast<char>(r.ids.size()));
    for (uint32_t id : r.ids) put_u32(out, id);
  }
  return true;
}

bool install_whitelist(const std::string& path, const std::string& bytes) {
  return write_file_atomically(path.c_str(), bytes.data(), bytes.size(), 0644);
}

}  // namespace vrn::builder
