/*
 * Prints a readable listing of one compiled rule file, which may be a pd database, a whitelist or
 * a rules region. The leading bytes pick the reader, and what is neither of the first two is tried
 * as a region. The pd and whitelist readers work on the raw bytes by offset and check bounds
 * themselves, while the region reader first lets the library restore the file and then walks the
 * pointers inside it. Text goes to the caller's stream as it is decoded, so a damaged file still
 * shows what came before the damage. A pd database is also loaded through the library after its
 * listing, and that load decides the result.
 */
#include "tools/rulec_dump.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "builder/install.h"
#include "builder/rule_source.h"
#include "pd/pd_database.h"
#include "pd/pd_validate.h"
#include "rules/records.h"
#include "rules/rules_region.h"
#include "rules/whitelist.h"
#include "util/checked_range.h"
#include "util/coding.h"
#include "util/data_files.h"
#include "vrn/dump.h"
#include "vrn/pd.h"
#include "vrn/storage.h"

namespace vrn::tools {

namespace {

// Pads to 16 digits so that mask words line up and can be compared by eye: 6 becomes
// 0x0000000000000006.
std::string hex64(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%016" PRIx64, v);
  return b;
}

// A text shown between double quotes with unprintable bytes escaped.
std::string quoted(const char* p, size_t n) {
  std::string out = "\"";
  for (size_t i = 0; i < n; i++) {
    // The cast keeps bytes from 0x80 up positive. Where char is signed, 0xC3 would otherwise widen
    // to a negative int and print as ffffffc3 instead of c3.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ---- pd database ----------------------------------------------------------

class PdFile {
 public:
  explicit PdFile(const std::string& b) : b_(b) {}
  // Compares n with the space left instead of adding off and n, because a damaged offset could
  // make that sum wrap. In a 100-byte file, 8 bytes at offset 96 fail since just 4 remain.
  bool has(uint64_t off, uint64_t n) const { return off <= b_.size() && n <= b_.size() - off; }
  static bool none(uint64_t off) { return pd_offset_is_none(off); }
  // This and the next two accessors do no bounds check, so a caller must have had has() accept the
  // bytes first.
  uint64_t u64(uint64_t off) const { return load_u64(b_.data() + off); }
  uint32_t u32(uint64_t off) const { return load_u32(b_.data() + off); }
  const char* at(uint64_t off) const { return b_.data() + off; }
  // The NUL-terminated text at off, or false when it runs off the file.
  bool cstr(uint64_t off, std::string* s) const {
    if (!has(off, 1)) return false;
    const void* nul = memchr(at(off), '\0', b_.size() - off);
    if (nul == nullptr) return false;
    s->assign(at(off), static_cast<const char*>(nul) - at(off));
    return true;
  }
  size_t size() const { return b_.size(); }

 private:
  // A reference, not a copy: the string handed to the constructor must outlive this object and
  // stay unchanged while it is read.
  const std::string& b_;
};

// The matcher's fixed condition bits of word 0.
const std::map<unsigned, std::string>& fixed_bit_names() {
  static const std::map<unsigned, std::string> names = [] {
    std::map<unsigned, std::string> m = {
        {1, "default_recognizer"}, {2, "scanned:data"}, {3, "scanned:params"}, {4, "scanned:script"}};
    // The built-in conditions carry a mask, not an index, so the count of trailing zeros gives the
    // map key: a mask of 0x20 becomes 5. The mask must not be zero, for which the count is
    // undefined. A built-in name replaces a listed one with the same index.
    for (const auto& b : builder::builtin_conditions()) m[__builtin_ctzll(b.bit)] = b.name;
    return m;
  }();
  return names;
}

// Returns null for a bit without a name, and entry() then prints the number instead, such as
// flag1. Bits 7 and 8 share one text, which entry() prints once.
const char* flag_name(unsigned bit) {
  switch (bit) {
    case 0: return "reported";
    case 2: return "scan:data";
    case 3: return "scan:params";
    case 4: return "scan:script";
    case 5: return "scan:param0";
    case 6: return "scan:param1";
    case 7: return "exclusions:params";
    case 8: return "exclusions:params";
    case 9: return "exclusions:script";
    case 10: return "domains";
    case 11: return "mail";
    case 12: return "open_mode";
    case 13: return "danger_mark";
    case 14: return "danger_or_excluded";
    case 15: return "smtp";
  }
  return nullptr;
}

// Walks one pd database and prints it. run() is the way in: it sets the word count and the bit
// names that masks(), bit_name() and entry() depend on, so those must not be used for printing
// before it has done so.
struct PdDumper {
  const PdFile& f;
  FILE* out;
  // Number of 64-bit words in each mask, taken from the header. It sizes the reads in masks() and
  // the bounds checks made before them, so both must use the same value.
  int32_t words = 1;
  std::map<unsigned, std::string> names;

  // Names stored in the file win over the fixed ones, which apply to word 0 alone. A bit found in
  // neither map prints by its index, such as bit70.
  std::string bit_name(unsigned bit) const {
    auto it = names.find(bit);
    if (it != names.end()) return it->second;
    if (bit < 64) {
      auto jt = fixed_bit_names().find(bit);
      if (jt != fixed_bit_names().end()) return jt->second;
    }
    return "bit" + std::to_string(bit);
  }

  // "0x... 0x... = name name" for the words at off.
  std::string masks(uint64_t off) const {
    // No bounds check is made here: the caller must have checked 8 * words bytes at off. Bit
    // indexes run on across words, so bit 6 of word 1 is looked up as 64 * 1 + 6 = 70.
    std::string words_text, set;
    for (int32_t w = 0; w < words; w++) {
      uint64_t v = f.u64(off + 8 * static_cast<uint64_t>(w));
      words_text += (w ? " " : "") + hex64(v);
      for (unsigned b = 0; b < 64; b++)
        if (v & (uint64_t{1} << b)) set += " " + bit_name(64 * static_cast<unsigned>(w) + b);
    }
    return words_text + " =" + (set.empty() ? " (none)" : set);
  }

  // Fills the names from an optional text block in the file. A missing, unterminated or foreign
  // block is passed over without a message, and bits then fall back to fixed names or numbers.
  void read_names(uint64_t off) {
    std::string text;
    if (f.none(off) || !f.cstr(off, &text)) return;
    if (text.rfind(builder::kNamesMagic, 0) != 0) return;
    size_t pos = strlen(builder::kNamesMagic);
    while (pos < text.size()) {
      // The last line may lack its newline: the rest of the text is taken and pos moves to the
      // end, which stops the loop.
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      unsigned bit = 0;
      char name[256];
      // The width of 255 leaves room for the terminator in name[256]. %s stops at white space, so
      // "bit 70 a b" stores "a". Lines of another form are skipped, and a later line for the same
      // bit replaces the earlier one.
      if (sscanf(line.c_str(), "bit %u %255s", &bit, name) == 2) names[bit] = name;
    }
  }

  // Prints one entry with its exceptions and rules. False means that a record or list left the
  // file; run() then ends the listing, since the offsets of this file can no longer be relied on.
  bool entry(uint64_t off, const std::string& role) {
    if (!f.has(off, kPdEntryFixedSize)) {
      fprintf(out, "entry at %" PRIu64 ": lies outside the file\n", off);
      return false;
    }
    std::string name = "(no name)";
    uint64_t name_off = f.u64(off + offsetof(pd_func_entry, name_off));
    if (!f.none(name_off) && !f.cstr(name_off, &name)) name = "(name outside the file)";
    // Read as a signed byte, so 0xFF shows as -1. Printable letters show as themselves and the
    // rest as numbers; a space counts as unprintable and shows as 32.
    int8_t letter = static_cast<int8_t>(*f.at(off + offsetof(pd_func_entry, letter)));
    uint64_t flags = f.u64(off + offsetof(pd_func_entry, flags));
    std::string letter_text = letter > 0x20 && letter < 0x7F ? std::string(1, static_cast<char>(letter))
                                                             : std::to_string(letter);
    std::string flag_text;
    std::set<std::string> seen;
    for (unsigned b = 0; b < 64; b++) {
      if (!(flags & (uint64_t{1} << b))) continue;
      const char* n = flag_name(b);
      std::string t = n ? n : "flag" + std::to_string(b);
      // The set drops repeated texts: flags 0x180 has bits 7 and 8, which both read
      // exclusions:params, and the name appears once. The full hex value printed beside it still
      // tells them apart.
      if (seen.insert(t).second) flag_text += " " + t;
    }
    fprintf(out, "entry %s%s letter %s flags %s =%s\n", name.c_str(), role.c_str(), letter_text.c_str(),
            hex64(flags).c_str(), flag_text.empty() ? " (none)" : flag_text.c_str());
    static const struct {
      const char* name;
      size_t field;
    } dbs[] = {{"data", offsetof(pd_func_entry, data_db_off)},
               {"params", offsetof(pd_func_entry, params_db_off)},
               {"script", offsetof(pd_func_entry, script_db_off)},
               {"param0", offsetof(pd_func_entry, param0_db_off)},
               {"param1", offsetof(pd_func_entry, param1_db_off)}};
    std::string scans;
    // Lists which databases have an offset. The offsets are not followed or checked against the
    // file size here.
    for (const auto& d : dbs)
      if (!f.none(f.u64(off + d.field))) scans += std::string(" ") + d.name;
    fprintf(out, "  databases:%s\n", scans.empty() ? " (none)" : scans.c_str());
    // The masks of an exception or rule follow directly after its fixed struct, so each bounds
    // check below covers struct plus masks before masks() reads them.
    const uint64_t mask_bytes = 8 * static_cast<uint64_t>(words);
    uint64_t slot = off + kPdEntryFixedSize;
    // Two lists of 8-byte offsets follow the fixed part, exceptions first and rules second, each
    // closed by a none offset. The slot carries over between them: with one exception and two
    // rules, the exception is at +0, its marker at +8, the rules at +16 and +24 and the last
    // marker at +32.
    for (int list = 0; list < 2; list++) {
      for (;; slot += 8) {
        if (!f.has(slot, 8)) {
          fprintf(out, "  list runs off the file\n");
          return false;
        }
        uint64_t r = f.u64(slot);
        if (f.none(r)) break;
        if (list == 0) {
          if (!f.has(r, sizeof(pd_exception) + mask_bytes)) {
            fprintf(out, "  exception at %" PRIu64 ": lies outside the file\n", r);
            return false;
          }
          int32_t bit = static_cast<int32_t>(f.u32(r + offsetof(pd_exception, bit)));
          // A negative bit has no name and prints as a plain number, which also keeps it from
          // turning into a huge unsigned index.
          fprintf(out, "  exception clears %s when %s\n",
                  bit >= 0 ? bit_name(static_cast<unsigned>(bit)).c_str() : std::to_string(bit).c_str(),
                  masks(r + sizeof(pd_exception)).c_str());
        } else {
          if (!f.has(r, sizeof(pd_rule) + mask_bytes)) {
            fprintf(out, "  rule at %" PRIu64 ": lies outside the file\n", r);
            return false;
          }
          uint32_t id = f.u32(r + offsetof(pd_rule, rule_id));
          uint32_t kind = f.u32(r + offsetof(pd_rule, kind));
          int32_t level = static_cast<int32_t>(f.u32(r + offsetof(pd_rule, level)));
          uint64_t chain = f.u64(r + offsetof(pd_rule, chain_off));
          std::string chain_text = "none";
          // A chain outside the file is noted in the text and does not stop the listing, because
          // the rule's own fields have already been checked.
          if (!f.none(chain)) {
            if (!f.has(chain, sizeof(pd_chain))) {
              chain_text = "(outside the file)";
            } else if (f.u32(chain + offsetof(pd_chain, any_chain)) != 0) {
              chain_text = "any";
            } else {
              chain_text = std::to_string(f.u32(chain + offsetof(pd_chain, chain_id)));
            }
          }
          fprintf(out, "  rule %u kind %u level %d chain %s masks %s\n", id, kind, level, chain_text.c_str(),
                  masks(r + sizeof(pd_rule)).c_str());
          uint64_t info = f.u64(r + offsetof(pd_rule, info_off));
          std::string info_text;
          // The info text is optional: a none offset, or text that runs off the file, just leaves
          // the line out.
          if (!f.none(info) && f.cstr(info, &info_text))
            fprintf(out, "    info %s\n", quoted(info_text.data(), info_text.size()).c_str());
        }
      }
      slot += 8;  // past the end marker
    }
    return true;
  }

  // Prints the whole database in file terms. Damage shows up as a line in the output and ends the
  // listing early; the verdict on whether the file is usable comes later from the loader in
  // dump_rule_file().
  bool run(const std::string& path) {
    fprintf(out, "pd database %s\n", path.c_str());
    if (!f.has(0, sizeof(pd_header))) {
      fprintf(out, "header: the file is shorter than a header\n");
      return true;
    }
    uint64_t format = f.u64(offsetof(pd_header, format));
    int32_t sig = static_cast<int32_t>(f.u32(offsetof(pd_header, sig)));
    words = static_cast<int32_t>(f.u32(offsetof(pd_header, word_count)));
    uint32_t confirm_base = f.u32(offsetof(pd_header, confirm_base));
    fprintf(out, "format %" PRIu64 "\n", format);
    fprintf(out, "sig %d\n", sig);
    fprintf(out, "word_count %d\n", words);
    fprintf(out, "confirm_base %u\n", confirm_base);
    // Must come before the first use of masks(): the count sizes every mask, and a negative one
    // would become an enormous byte count once cast to unsigned.
    if (words < 1 || words > kMaxWordCount) {
      fprintf(out, "word_count out of range: stopping\n");
      return true;
    }
    // Has to precede the template and entry lines, or their bits would print without the names
    // stored in the file.
    read_names(f.u64(builder::kNamesOffsetField));
    uint64_t tmpl = f.u64(offsetof(pd_header, template_off));
    if (f.none(tmpl))
      fprintf(out, "template none\n");
    else if (!f.has(tmpl, 8 * static_cast<uint64_t>(words)))
      fprintf(out, "template outside the file\n");
    else
      fprintf(out, "template %s\n", masks(tmpl).c_str());
    uint64_t excl = f.u64(offsetof(pd_header, exclusion_db_off));
    uint64_t dom = f.u64(offsetof(pd_header, domain_db_off));
    fprintf(out, "exclusion_db %s\n", f.none(excl) ? "none" : "present");
    fprintf(out, "domain_db %s\n", f.none(dom) ? "none" : "present");
    uint64_t dbl = f.u64(offsetof(pd_header, db_list_off));
    size_t db_count = 0;
    // Counts slots up to the none marker or the end of the file. The order of the tests matters:
    // has() must pass before u64() reads the slot.
    for (uint64_t s = dbl; !f.none(dbl) && f.has(s, 8) && !f.none(f.u64(s)); s += 8) db_count++;
    fprintf(out, "databases %zu\n", db_count);
    uint64_t rinit = f.u64(offsetof(pd_header, rinit_entry_off));
    uint64_t open_e = f.u64(offsetof(pd_header, open_entry_off));
    // Entries: the list, plus the request-init and open entries when they
    // are not on it.
    std::vector<uint64_t> entries;
    for (uint64_t s = kPdEntryListOffset;; s += 8) {
      if (!f.has(s, 8)) {
        fprintf(out, "entry list runs off the file\n");
        break;
      }
      uint64_t e = f.u64(s);
      if (f.none(e)) break;
      entries.push_back(e);
    }
    // A linear search keeps an entry that is already on the list from being printed twice.
    auto listed = [&](uint64_t e) {
      for (uint64_t x : entries)
        if (x == e) return true;
      return false;
    };
    // An unlisted open entry goes to the front and an unlisted request-init entry to the back. If
    // both offsets are the same unlisted entry, the second test finds it already added, and it
    // prints once with both roles.
    if (!f.none(open_e) && !listed(open_e)) entries.insert(entries.begin(), open_e);
    if (!f.none(rinit) && !listed(rinit)) entries.push_back(rinit);
    for (uint64_t e : entries) {
      std::string role;
      if (e == open_e) role += " (open entry)";
      if (e == rinit) role += " (request init)";
      if (!entry(e, role)) return true;
    }
    // Confirmation records, slot by slot up to the first none slot.
    uint64_t table = f.u64(offsetof(pd_header, confirm_table_off));
    if (!f.none(table)) {
      for (uint64_t i = 0;; i++) {
        uint64_t s = table + 8 * i;
        if (!f.has(s, 8)) break;
        uint64_t r = f.u64(s);
        if (f.none(r)) break;
        // Checks the record just up to its pattern, which covers the two fields read below.
        // Records are numbered from the base in the header: with a base of 100 the third one
        // prints as confirm 102.
        if (!f.has(r, kPdConfirmPatternOffset)) {
          fprintf(out, "confirm %" PRIu64 ": record outside the file\n", confirm_base + i);
          break;
        }
        uint32_t bit = f.u32(r + offsetof(pd_confirm, bit));
        fprintf(out, "confirm %" PRIu64 " sets %s%s\n", confirm_base + i, bit_name(bit).c_str(),
                f.none(f.u64(r + offsetof(pd_confirm, extra_off))) ? "" : " (with match limits)");
      }
    }
    return true;
  }
};

// ---- whitelist --------------------------------------------------------------

// A script's ids; a first id of 0 exempts the whole script.
void print_ids(FILE* out, const std::vector<uint32_t>& ids) {
  if (!ids.empty() && ids[0] == 0) {
    fprintf(out, " all\n");
    return;
  }
  if (ids.empty()) fprintf(out, " (none)");
  for (uint32_t id : ids) fprintf(out, " %u", id);
  fprintf(out, "\n");
}

// Needs at least 4 bytes, which the caller has checked. Version 3 is an array of fixed-size
// records; the other layout, with variable-length records, is used for whatever else is passed in,
// which is version 4 here.
bool dump_whitelist(const std::string& path, const std::string& b, FILE* out) {
  uint32_t version = load_u32(b.data());
  fprintf(out, "whitelist %s\n", path.c_str());
  fprintf(out, "version %u\n", version);
  // Prints one record of either version. An empty name stands for the whole site instead of one
  // script.
  auto record = [&](const std::string& name, std::vector<uint32_t> ids, bool v4) {
    // A version 3 record's empty slots are zeros.
    if (!v4) {
      std::vector<uint32_t> kept;
      bool any = false;
      for (uint32_t id : ids) any = any || id != 0;
      // All slots zero means that everything is exempt, so this must be tested before the zeros
      // are dropped. Slots 0, 7, 0 print as 7, while 0, 0, 0 print as all.
      if (!any) {
        fprintf(out, "%s%s all\n", name.empty() ? "site" : "script ", name.c_str());
        return;
      }
      for (uint32_t id : ids)
        if (id != 0) kept.push_back(id);
      ids = kept;
    }
    fprintf(out, "%s%s", name.empty() ? "site" : "script ", name.c_str());
    if (name.empty() && !ids.empty() && ids[0] == 0) {
      // For every script a leading 0 is only an id.
      for (uint32_t id : ids) fprintf(out, " %u", id);
      fprintf(out, "\n");
      return;
    }
    print_ids(out, ids);
  };
  if (version == 3) {
    // A remainder would mean that record borders cannot be known, so nothing is printed rather
    // than shifted fields. A file of just the 4 version bytes passes with no records.
    if ((b.size() - 4) % kWlV3RecordSize != 0) {
      fprintf(out, "size is not 4 + %zu x records: no record is read\n", kWlV3RecordSize);
      return true;
    }
    for (size_t at = 4; at + kWlV3RecordSize <= b.size(); at += kWlV3RecordSize) {
      const char* rec = b.data() + at;
      // strnlen stops at the field's end, so a path that fills the field without a terminator is
      // still read within bounds.
      std::string name(rec + kWlV3PathOffset, strnlen(rec + kWlV3PathOffset, kWlV3PathSize));
      std::vector<uint32_t> ids;
      for (size_t i = 0; i < kWlV3IdCount; i++) ids.push_back(load_u32(rec + kWlV3IdsOffset + 4 * i));
      record(name, ids, false);
    }
    return true;
  }
  size_t at = 4;
  // Each record is a 2-byte name length, the name, a 1-byte id count and 4-byte ids. With a record
  // at 4, a 3-byte name and two ids, the name is at 6, the count at 9, the ids at 10 and the next
  // record at 18.
  while (at < b.size()) {
    if (at + 2 > b.size()) break;
    uint16_t name_len = load_u16(b.data() + at);
    size_t name_at = at + 2;
    size_t count_at = name_at + name_len;
    if (name_at >= b.size() || count_at >= b.size()) break;
    uint8_t count = static_cast<uint8_t>(b[count_at]);
    size_t ids_at = count_at + 1;
    // Every break leaves at on the start of the record that failed, which is the offset reported
    // after the loop.
    if (count != 0 && (ids_at >= b.size() || ids_at + 4 * size_t{count} > b.size())) break;
    if (count == 0 && ids_at >= b.size()) break;
    std::string name(b.data() + name_at, strnlen(b.data() + name_at, name_len));
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < count; i++) ids.push_back(load_u32(b.data() + ids_at + 4 * i));
    record(name, ids, true);
    at = ids_at + 4 * size_t{count};
  }
  if (at < b.size()) fprintf(out, "damaged record at byte %zu: reading stops\n", at);
  return true;
}

// ---- rules region -----------------------------------------------------------

std::string region_text(const CheckedRange& rb, const char* p) {
  if (p == nullptr) return "none";
  if (!rb.holds(p, 1)) return "(outside the region)";
  // Limits the search for the terminator to the bytes from p to the region's end, so unterminated
  // text is cut there.
  size_t n = strnlen(p, rb.length - static_cast<size_t>(reinterpret_cast<const unsigned char*>(p) - rb.base));
  return quoted(p, n);
}

// The caller must have checked that the whole rule lies in the region. Fields are copied out with
// memcpy, which asks for no alignment of the source; the text pointers are checked separately by
// region_text().
void print_rule(FILE* out, const CheckedRange& rb, const rule* r) {
  uint64_t id, info, plen, sufl;
  int32_t psize, level, flags;
  uint32_t kind, file_check, match_kind, mail, use_ff;
  const char* ptext;
  const char* psuf;
  memcpy(&id, &r->id, 8);
  memcpy(&info, &r->info, 8);
  memcpy(&ptext, &r->pattern_text, sizeof ptext);
  memcpy(&psize, &r->pattern_size, 4);
  memcpy(&level, &r->level, 4);
  memcpy(&flags, &r->flags, 4);
  memcpy(&kind, &r->kind, 4);
  memcpy(&file_check, &r->file_check, 4);
  memcpy(&match_kind, &r->match_kind, 4);
  memcpy(&mail, &r->mail_check, 4);
  memcpy(&use_ff, &r->use_func_filter, 4);
  memcpy(&psuf, &r->param_suffix, sizeof psuf);
  memcpy(&sufl, &r->param_suffix_len, 8);
  memcpy(&plen, &r->prefix_len, 8);
  fprintf(out,
          "rule %" PRIu64 " kind %u level %d flags %d match_kind %u file_check %u mail_check %u "
          "func_filter %u pattern %s (%d bytes compiled)",
          id, kind, level, flags, match_kind, file_check, mail, use_ff, region_text(rb, ptext).c_str(), psize);
  if (psuf != nullptr) fprintf(out, " param_suffix %s", region_text(rb, psuf).c_str());
  fprintf(out, "\n");
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Restores a region file through the library and prints its root by kind. Returns false with a
// reason when the restore is refused; damage met later while printing is noted in the output and
// still returns true.
bool dump_region(const std::string& path, FILE* out, std::string* err) {
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The library's own restore, with its walk over everything the records
  // reach: what it keeps can be printed without further doubt.
  RestorePlan plan;
  using namespace data_files;
  // The mapped suffix is stripped first, because the suffix that tells the kind of root stands
  // before it. A name with neither kind suffix is taken as a full rules root.
  const bool mapped_name = ends_with(base, kMappedSuffix);
  const std::string region_base = mapped_name ? base.substr(0, base.size() - strlen(kMappedSuffix)) : base;
  plan.kind = ends_with(region_base, kScriptRulesSuffix)  ? RulesRootKind::rule_list
              : ends_with(region_base, kScriptListSuffix) ? RulesRootKind::script_list
                                                          : RulesRootKind::rules_root;
  (mapped_name ? plan.mapped_path : plan.dump_path) = path.c_str();
  RulesRegion rr;
  if (!rr.restore(plan)) {
    // By now the file has failed the pd and whitelist tests, so this message can name all three
    // kinds.
    if (rr.refusal() == RegionRefusal::no_file) {
      *err = path + ": not a pd database, a whitelist or a rules region that can be restored";
    } else {
      *err = path + ": the rules region is refused: " + refusal_name(rr.refusal());
    }
    return false;
  }
  const bool mapped = rr.mapped();
  const CheckedRange rb = rules_region_range(rr.region(), mapped);
  void* root = rr.root();
  fprintf(out, "rules region %s (%s)\n", path.c_str(), mapped ? "mapped dump" : "region dump");
  size_t limit = 1000000;  // a cycle in a damaged region ends here
  if (root == nullptr) {
    fprintf(out, "pointer 0 none\n");
  } else if (plan.kind == RulesRootKind::rule_list) {
    fprintf(out, "script rules\n");
    for (const rule* r = static_cast<const rule*>(root); r != nullptr && limit-- > 0;) {
      // Each pointer is checked before anything behind it is read, and the next one is fetched
      // after printing, so a link that leaves the region stops the walk with the earlier rules
      // already shown.
      if (!rb.holds(r, sizeof(rule))) {
        fprintf(out, "rule outside the region: stopping\n");
        break;
      }
      print_rule(out, rb, r);
      memcpy(&r, &r->next, sizeof r);
    }
  } else if (plan.kind == RulesRootKind::script_list) {
    fprintf(out, "script list\n");
    {
      string_map_base* m = static_cast<string_map_base*>(root);
      string_map_iterator it = map_iter_();
      const char* key;
      while ((key = map_next_(m, &it)) != nullptr && limit-- > 0) {
        void* v = map_value_(&it);
        const char* name = nullptr;
        // The map value begins with a pointer to a name, which is copied out here; a missing value
        // leaves it null and prints as none.
        if (v != nullptr) memcpy(&name, v, sizeof name);
        fprintf(out, "script %s rules %s\n", quoted(key, strlen(key)).c_str(), region_text(rb, name).c_str());
      }
    }
  } else {
    const rules_root* r = static_cast<const rules_root*>(root);
    if (!rb.holds(r, sizeof(rules_root))) {
      fprintf(out, "root outside the region\n");
    } else {
      uint64_t sig;
      memcpy(&sig, &r->db_signature, 8);
      fprintf(out, "db_signature %" PRIu64 "\n", sig);
      const rule* x;
      memcpy(&x, &r->rules, sizeof x);
      while (x != nullptr && limit-- > 0) {
        if (!rb.holds(x, sizeof(rule))) {
          fprintf(out, "rule outside the region: stopping\n");
          break;
        }
        print_rule(out, rb, x);
        memcpy(&x, &x->next, sizeof x);
      }
      const rule_chain* c;
      memcpy(&c, &r->chains, sizeof c);
      while (c != nullptr && limit-- > 0) {
        if (!rb.holds(c, sizeof(rule_chain))) {
          fprintf(out, "chain outside the region: stopping\n");
          break;
        }
        uint32_t cid, any;
        const char* name;
        memcpy(&cid, &c->chain_id, 4);
        memcpy(&any, &c->any_chain, 4);
        memcpy(&name, &c->name, sizeof name);
        fprintf(out, "chain %u name %s any_chain %u rules", cid, region_text(rb, name).c_str(), any);
        const rule_ref* ref;
        memcpy(&ref, &c->rule_refs, sizeof ref);
        while (ref != nullptr && limit-- > 0) {
          if (!rb.holds(ref, sizeof(rule_ref))) break;
          const rule* t;
          memcpy(&t, &ref->target, sizeof t);
          uint64_t id = 0;
          // The target is checked apart from the reference that holds it. One outside the region
          // prints as id 0, and the walk goes on to the next reference.
          if (rb.holds(t, sizeof(rule))) memcpy(&id, &t->id, 8);
          fprintf(out, " %" PRIu64, id);
          memcpy(&ref, &ref->next, sizeof ref);
        }
        fprintf(out, "\n");
        memcpy(&c, &c->next, sizeof c);
      }
    }
  }
  return true;
}

}  // namespace

// Detects the format by content, then prints it. False with a message in err can come after a full
// listing, so output in the stream alone does not mean success.
bool dump_rule_file(const std::string& path, FILE* out, std::string* err) {
  std::string bytes;
  if (!builder::read_whole_file(path, &bytes, err)) return false;
  // The size test comes first so that the 8-byte load stays inside short files. Shorter or
  // unmarked files go on to the whitelist test.
  if (bytes.size() >= 16 && load_u64(bytes.data()) == kPdMagic) {
    PdFile f(bytes);
    PdDumper d{f, out, 1, {}};
    if (!d.run(path)) return false;
    // What was printed may be sound as far as it goes: the library's own
    // loader says whether it would take the file.
    // The loader keeps only the pointer: the text outlives the call.
    static std::string p;
    p = path;
    vrn_pd_set_v2_database_paths(p.data(), p.data());
    const bool loads = vrn_pd_database_init() == 1;
    // Taken before the deinit call, so that it describes the load just tried. Deinit runs whether
    // or not the load worked.
    const pd::Refusal why = pd::last_refusal();
    vrn_pd_database_deinit();
    if (!loads) {
      *err = path + ": the library refuses this pd database: " + pd::refusal_text(why);
      return false;
    }
    return true;
  }
  if (bytes.size() >= 4 && (load_u32(bytes.data()) == 3 || load_u32(bytes.data()) == 4))
    return dump_whitelist(path, bytes, out);
  return dump_region(path, out, err);
}

}  // namespace vrn::tools
