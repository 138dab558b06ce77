/*
 * Turns a PdDatabase description into the bytes of one file whose internal references are offsets
 * from its start. make_pd_database first checks the indexes, then compiles the Hyperscan and PCRE
 * patterns, and only then lays out the image in a Bytes buffer, reserving zeroed blocks and
 * filling in offsets once their targets are placed. The Hyperscan images are not appended to that
 * buffer: their places are computed past its end, and the runtime deserializes them into an
 * aligned copy of the whole. install_pd_database adds an atomic write.
 */
#include "builder/pd_writer.h"

#include <hs/hs.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "pd/pd_database.h"
#include "util/atomic_file.h"
#include "util/coding.h"

namespace vrn::builder {

namespace {

// The header lies at offset 0, so 0 can stand for an absent part without clashing with a real one.
constexpr uint64_t kNone = 0;
constexpr size_t kImageAlign = 64;
constexpr size_t kPage = 4096;

// A growing byte image of the file's non-Hyperscan part.
struct Bytes {
  // Callers keep offsets into this string, not pointers, since an append or resize may move its
  // storage.
  std::string b;
  uint64_t here() const { return b.size(); }
  // Rounds the size up to a multiple of a with zero bytes: with a = 8, size 13 grows to 16 and
  // size 16 stays.
  void align(size_t a) { b.resize((b.size() + a - 1) / a * a, '\0'); }
  // The zero filling matters: an offset field that no later store touches reads as 0, which means
  // none.
  uint64_t reserve(size_t n) {
    uint64_t at = b.size();
    b.resize(b.size() + n, '\0');
    return at;
  }
  void u32(uint64_t at, uint32_t v) { store_u32(&b[at], v); }
  void u64(uint64_t at, uint64_t v) { store_u64(&b[at], v); }
  // Appends without aligning, so names and info bytes can leave the size odd; callers align before
  // the next record.
  uint64_t put(const void* p, size_t n) {
    uint64_t at = b.size();
    b.append(static_cast<const char*>(p), n);
    return at;
  }
};

// Owns the buffer Hyperscan allocates when serializing; free matches its default allocator. length
// is the size of the serialized form, image_size the space the deserialized database takes in the
// file. A copy would free the buffer twice, which is why instances are held by unique_ptr.
struct SerializedDb {
  char* bytes = nullptr;
  size_t length = 0;
  size_t image_size = 0;
  ~SerializedDb() { free(bytes); }
};

}  // namespace

// Only a bound that is set gets its flag: min_offset 5 with max_offset 0 leaves the minimum flag
// alone.
bool pattern_ext(const PdPattern& p, hs_expr_ext_t* ext) {
  *ext = hs_expr_ext_t{};
  if (p.min_offset != 0) {
    ext->flags |= HS_EXT_FLAG_MIN_OFFSET;
    ext->min_offset = p.min_offset;
  }
  if (p.max_offset != 0) {
    ext->flags |= HS_EXT_FLAG_MAX_OFFSET;
    ext->max_offset = p.max_offset;
  }
  return ext->flags != 0;
}

namespace {

// Compiles for the generic CPU, so the result does not depend on the instruction set of the
// building machine. Only the serialized bytes outlive the call.
bool compile_db(const PdHsDatabase& d, SerializedDb* out, std::string* error) {
  std::vector<const char*> exprs;
  std::vector<unsigned> ids, flags;
  // Sized before the loop because ext_of keeps pointers into it; growing it on the way would leave
  // them dangling.
  std::vector<hs_expr_ext_t> exts(d.patterns.size());
  std::vector<const hs_expr_ext_t*> ext_of;
  bool any_ext = false;
  for (size_t i = 0; i < d.patterns.size(); i++) {
    const PdPattern& p = d.patterns[i];
    exprs.push_back(p.expression.c_str());
    ids.push_back(p.id);
    flags.push_back(p.flags);
    bool has = pattern_ext(p, &exts[i]);
    ext_of.push_back(has ? &exts[i] : nullptr);
    any_ext = any_ext || has;
  }
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  platform.cpu_features = 0;
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  const unsigned n = static_cast<unsigned>(exprs.size());
  // Without extended parameters the plain compile, as always.
  hs_error_t rc = any_ext ? hs_compile_ext_multi(exprs.data(), flags.data(), ids.data(), ext_of.data(), n,
                                                 HS_MODE_BLOCK, &platform, &db, &err)
                          : hs_compile_multi(exprs.data(), flags.data(), ids.data(), n, HS_MODE_BLOCK, &platform,
                                             &db, &err);
  if (rc != HS_SUCCESS) {
    *error = std::string("hyperscan: ") + (err != nullptr && err->message ? err->message : "compile failed");
    hs_free_compile_error(err);
    return false;
  }
  // The order is needed: the second call reads the serialized bytes to tell how much room the
  // database takes once deserialized.
  bool ok = hs_serialize_database(db, &out->bytes, &out->length) == HS_SUCCESS &&
            hs_serialized_database_size(out->bytes, out->length, &out->image_size) == HS_SUCCESS;
  hs_free_database(db);
  if (!ok) *error = "hyperscan: serialization failed";
  return ok;
}

// Copies the compiled pattern byte for byte, with the size PCRE reports for it, and releases
// PCRE's own block.
bool compile_pcre(const PdConfirm& c, std::string* block, std::string* error) {
  const char* msg = nullptr;
  int at = 0;
  pcre* re = pcre_compile(c.pcre.c_str(), c.pcre_options, &msg, &at, nullptr);
  if (re == nullptr) {
    *error = "pcre: " + std::string(msg ? msg : "compile failed") + " at " + std::to_string(at);
    return false;
  }
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  block->assign(reinterpret_cast<const char*>(re), size);
  pcre_free(re);
  return true;
}

// Stops at the shorter of word_count and the words given: missing words keep the zeros of the
// reserved space, and surplus words are dropped so that they cannot run into what follows.
void put_masks(Bytes* f, uint64_t at, const std::vector<uint64_t>& masks, int32_t word_count) {
  for (int32_t w = 0; w < word_count && static_cast<size_t>(w) < masks.size(); w++) f->u64(at + 8 * w, masks[w]);
}

}  // namespace

// Bit 70 becomes bit 6 of word 1, so the vector grows to two words; an empty list gives one zero
// word.
std::vector<uint64_t> pd_mask(std::initializer_list<unsigned> bits) {
  std::vector<uint64_t> m(1, 0);
  for (unsigned b : bits) {
    if (m.size() <= b / 64) m.resize(b / 64 + 1, 0);
    m[b / 64] |= 1ULL << (b % 64);
  }
  return m;
}

// The layout doubles as working storage, so a local one stands in when the caller passes none. It
// is cleared first and filled on the way, and after a failure may hold only part of the offsets.
bool make_pd_database(const PdDatabase& desc, std::string* out, std::string* error, PdLayout* layout) {
  PdLayout local;
  PdLayout& L = layout != nullptr ? *layout : local;
  L = PdLayout{};
  if (desc.word_count < 1) {
    *error = "word_count must be at least 1";
    return false;
  }
  // -1 means none and passes; lower values and those at or past the count are refused before
  // db_off could index with them.
  auto bad_db = [&](PdDbIndex i) { return i < -1 || i >= static_cast<int>(desc.databases.size()); };
  for (const PdEntry& e : desc.entries) {
    for (PdDbIndex i : {e.data_db, e.params_db, e.script_db, e.param0_db, e.param1_db}) {
      if (bad_db(i)) {
        *error = "entry names a database that does not exist";
        return false;
      }
    }
  }
  // A negative entry index is treated as none, so only the upper bound is tested.
  if (bad_db(desc.exclusion_db) || bad_db(desc.domain_db) ||
      desc.rinit_entry >= static_cast<int>(desc.entries.size()) ||
      desc.open_entry >= static_cast<int>(desc.entries.size())) {
    *error = "header names a database or entry that does not exist";
    return false;
  }

  std::vector<std::unique_ptr<SerializedDb>> dbs;
  for (const PdHsDatabase& d : desc.databases) {
    dbs.push_back(std::make_unique<SerializedDb>());
    if (!compile_db(d, dbs.back().get(), error)) return false;
  }
  std::vector<std::string> patterns(desc.confirms.size());
  // A none slot keeps an empty string here, so that patterns stays parallel to confirms.
  for (size_t i = 0; i < desc.confirms.size(); i++) {
    if (!desc.confirms[i].none && !compile_pcre(desc.confirms[i], &patterns[i], error)) return false;
  }

  const size_t mask_bytes = 8 * static_cast<size_t>(desc.word_count);
  Bytes f;
  f.reserve(sizeof(pd_header));
  // One slot more than there are entries: the zero after the last used slot ends the list even
  // when all entries are listed.
  uint64_t entry_list = f.reserve(8 * (desc.entries.size() + 1));

  f.align(8);
  if (desc.write_template) {
    L.template_off = f.reserve(mask_bytes);
    put_masks(&f, L.template_off, desc.template_bits, desc.word_count);
  }

  // Entries with their two lists; records are placed after all entries.
  std::vector<uint64_t> exc_slots, rule_slots;  // where each entry's lists start
  for (const PdEntry& e : desc.entries) {
    f.align(8);
    // Each of the two lists has one extra zeroed slot as its end. With 2 exceptions and 3 rules
    // they take 3 + 4 slots, 56 bytes, and the rule list starts 24 bytes after the exception list.
    uint64_t at = f.reserve(kPdEntryFixedSize + 8 * (e.exceptions.size() + 1 + e.rules.size() + 1));
    L.entry_offs.push_back(at);
    exc_slots.push_back(at + kPdEntryFixedSize);
    rule_slots.push_back(at + kPdEntryFixedSize + 8 * (e.exceptions.size() + 1));
  }
  for (size_t i = 0; i < desc.entries.size(); i++) {
    const PdEntry& e = desc.entries[i];
    for (size_t k = 0; k < e.exceptions.size(); k++) {
      f.align(8);
      uint64_t at = f.reserve(sizeof(pd_exception) + mask_bytes);
      f.u32(at, static_cast<uint32_t>(e.exceptions[k].bit));
      put_masks(&f, at + sizeof(pd_exception), e.exceptions[k].masks, desc.word_count);
      f.u64(exc_slots[i] + 8 * k, at);
      L.exception_offs.push_back(at);
    }
    for (size_t k = 0; k < e.rules.size(); k++) {
      const PdRule& r = e.rules[k];
      f.align(8);
      uint64_t at = f.reserve(sizeof(pd_rule) + mask_bytes);
      f.u32(at + offsetof(pd_rule, rule_id), r.rule_id);
      f.u32(at + offsetof(pd_rule, kind), r.kind);
      f.u32(at + offsetof(pd_rule, level), static_cast<uint32_t>(r.level));
      put_masks(&f, at + sizeof(pd_rule), r.masks, desc.word_count);
      f.u64(rule_slots[i] + 8 * k, at);
      L.rule_offs.push_back(at);
      if (r.chain) {
        f.align(8);
        uint64_t c = f.reserve(sizeof(pd_chain));
        f.u32(c + offsetof(pd_chain, chain_id), r.chain->chain_id);
        f.u32(c + offsetof(pd_chain, any_chain), r.chain->any_chain);
        f.u64(at + offsetof(pd_rule, chain_off), c);
        L.chain_offs.push_back(c);
      }
      if (!r.info.empty()) f.u64(at + offsetof(pd_rule, info_off), f.put(r.info.data(), r.info.size()));
    }
    if (e.name) {
      // The extra byte stores the terminating zero along with the name.
      uint64_t n = f.put(e.name->c_str(), e.name->size() + 1);
      f.u64(L.entry_offs[i] + offsetof(pd_func_entry, name_off), n);
    }
    f.b[L.entry_offs[i] + offsetof(pd_func_entry, letter)] = static_cast<char>(e.letter);
    f.u64(L.entry_offs[i] + offsetof(pd_func_entry, flags), e.flags);
  }
  // n advances only for listed entries, so the list has no gap; a zero left for an unlisted entry
  // would end it early.
  for (size_t i = 0, n = 0; i < desc.entries.size(); i++) {
    if (desc.entries[i].listed) f.u64(entry_list + 8 * n++, L.entry_offs[i]);
  }

  // Confirmation table, normally ended by one none slot, then its records.
  if (!desc.confirms.empty()) {
    f.align(8);
    L.confirm_table_off = f.reserve(8 * (desc.confirms.size() + (desc.end_confirm_table ? 1 : 0)));
    for (size_t i = 0; i < desc.confirms.size(); i++) {
      const PdConfirm& c = desc.confirms[i];
      // The table slot stays 0 but its index is used up, so later patterns keep their ids:
      // confirms[2] still belongs to confirm_base + 2.
      if (c.none) {
        L.confirm_offs.push_back(0);
        continue;
      }
      f.align(8);
      uint64_t at = f.reserve(sizeof(pd_confirm));
      f.u32(at + offsetof(pd_confirm, bit), c.bit);
      // No offset is stored for the compiled pattern; it lies directly behind its record, so
      // nothing may be put between the two.
      f.put(patterns[i].data(), patterns[i].size());
      if (c.match_limit || c.recursion_limit) {
        f.align(8);
        pcre_extra extra{};
        if (c.match_limit) {
          extra.flags |= PCRE_EXTRA_MATCH_LIMIT;
          extra.match_limit = *c.match_limit;
        }
        if (c.recursion_limit) {
          extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
          extra.match_limit_recursion = *c.recursion_limit;
        }
        f.u64(at + offsetof(pd_confirm, extra_off), f.put(&extra, sizeof extra));
      }
      f.u64(L.confirm_table_off + 8 * i, at);
      L.confirm_offs.push_back(at);
    }
  }

  // Database list, then the images' places.
  f.align(8);
  if (desc.write_db_list) L.db_list_off = f.reserve(8 * (dbs.size() + 1));
  // The images' places are only computed here. If the list ends at 1000, the first image starts at
  // 1024; were it 100 bytes long, the next would start at 1152.
  uint64_t end = f.here();
  for (auto& d : dbs) {
    end = (end + kImageAlign - 1) / kImageAlign * kImageAlign;
    L.db_offs.push_back(end);
    end += d->image_size;
  }
  if (desc.write_db_list) {
    for (size_t i = 0; i < dbs.size(); i++) f.u64(L.db_list_off + 8 * i, L.db_offs[i]);
  }

  // Database offsets depend on the size of everything before them, hence this second pass over
  // entries already placed.
  auto db_off = [&](PdDbIndex i) { return i < 0 ? kNone : L.db_offs[i]; };
  for (size_t i = 0; i < desc.entries.size(); i++) {
    const PdEntry& e = desc.entries[i];
    uint64_t at = L.entry_offs[i];
    f.u64(at + offsetof(pd_func_entry, data_db_off), db_off(e.data_db));
    f.u64(at + offsetof(pd_func_entry, params_db_off), db_off(e.params_db));
    f.u64(at + offsetof(pd_func_entry, script_db_off), db_off(e.script_db));
    f.u64(at + offsetof(pd_func_entry, param0_db_off), db_off(e.param0_db));
    f.u64(at + offsetof(pd_func_entry, param1_db_off), db_off(e.param1_db));
  }

  f.u64(offsetof(pd_header, magic), kPdMagic);
  f.u64(offsetof(pd_header, format), kPdFormat);
  f.u32(offsetof(pd_header, sig), static_cast<uint32_t>(desc.sig));
  f.u32(offsetof(pd_header, word_count), static_cast<uint32_t>(desc.word_count));
  f.u32(offsetof(pd_header, confirm_base), desc.confirm_base);
  f.u64(offsetof(pd_header, template_off), L.template_off);
  f.u64(offsetof(pd_header, confirm_table_off), L.confirm_table_off);
  f.u64(offsetof(pd_header, db_list_off), L.db_list_off);
  f.u64(offsetof(pd_header, exclusion_db_off), db_off(desc.exclusion_db));
  f.u64(offsetof(pd_header, domain_db_off), db_off(desc.domain_db));
  f.u64(offsetof(pd_header, rinit_entry_off), desc.rinit_entry < 0 ? kNone : L.entry_offs[desc.rinit_entry]);
  f.u64(offsetof(pd_header, open_entry_off), desc.open_entry < 0 ? kNone : L.entry_offs[desc.open_entry]);

  // The whole file in a page-aligned buffer; the runtime places each image.
  size_t total = end;
  // aligned_alloc expects a multiple of the alignment, so whole pages are taken; only total bytes
  // are handed out.
  size_t cap = (total + kPage - 1) / kPage * kPage;
  std::unique_ptr<unsigned char, decltype(&free)> buf(static_cast<unsigned char*>(aligned_alloc(kPage, cap)),
                                                      &free);
  if (!buf) {
    *error = "out of memory";
    return false;
  }
  // Clears the gaps between images, which go into the file too and would otherwise carry leftover
  // heap content.
  memset(buf.get(), 0, cap);
  memcpy(buf.get(), f.b.data(), f.b.size());
  for (size_t i = 0; i < dbs.size(); i++) {
    // The buffer starts on a page, so a file offset that is a multiple of 64 is also an address
    // aligned to 64.
    auto* at = reinterpret_cast<hs_database_t*>(buf.get() + L.db_offs[i]);
    if (hs_deserialize_database_at(dbs[i]->bytes, dbs[i]->length, at) != HS_SUCCESS) {
      *error = "hyperscan: placing a database failed";
      return false;
    }
  }
  out->assign(reinterpret_cast<const char*>(buf.get()), total);
  return true;
}

bool install_pd_database(const PdDatabase& desc, const std::string& path, std::string* error) {
  std::string bytes;
  if (!make_pd_database(desc, &bytes, error)) return false;
  if (!write_file_atomically(path.c_str(), bytes.data(), bytes.size(), 0644)) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace vrn::builder
