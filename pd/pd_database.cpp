// Loading the pd database: choosing the file, mapping it, having it checked
// (pd_validate.cpp), sizing the one Hyperscan scratch space; and the
// accessors the matcher and the checks read the loaded file through.
#include "pd/pd_database.h"

#include <errno.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pd/load_error.h"
#include "pd/match_bits.h"
#include "pd/pd_validate.h"
#include "pd/rule_index.h"
#include "pd/scan_memo.h"
#include "context/settings.h"
#include "util/data_dir.h"
#include "util/data_files.h"
#include "util/paths.h"
#include "vrn.h"

namespace {

using vrn::load_u32;
using vrn::load_u64;
using vrn::pd_offset_is_none;
using vrn::pd::Refusal;
using vrn::pd::View;


struct State {
  const unsigned char* base = nullptr;
  size_t length = 0;
  int fd = -1;
  hs_scratch_t* scratch = nullptr;
  const char* versioned_path = nullptr;  // caller-owned; null: default
  const char* plain_path = nullptr;      // caller-owned; null: default
  char path[vrn::kPathMax] = {};
  int version = 0;
  int open_errno = 0;  // errno of the last failed open, fstat or mmap
};
State g;

// The loaded file as a checked view; empty when nothing is loaded.
View loaded_view() {
  const vrn::pd_header* h = reinterpret_cast<const vrn::pd_header*>(g.base);
  return View{vrn::CheckedRange(g.base, g.length), h == nullptr ? 0 : h->word_count};
}

void release() {
  vrn::context::verdict_inputs_changed();
  vrn::pd::release_rule_indexes();
  vrn::pd::release_scan_memo();
  if (g.scratch != nullptr) hs_free_scratch(g.scratch);
#ifdef VRN_FUZZ_HEAP_COPIES
  free(const_cast<unsigned char*>(g.base));
#else
  if (g.base != nullptr) munmap(const_cast<unsigned char*>(g.base), g.length);
#endif
  if (g.fd != -1) close(g.fd);
  g.scratch = nullptr;
  g.base = nullptr;
  g.fd = -1;
  g.length = 0;
}

// What sizing the scratch space came to.
enum class Scratch { ok, no_memory, invalid };

Scratch grow_scratch(const unsigned char* base, uint64_t off) {
  hs_error_t rc = hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(base + off), &g.scratch);
  if (rc == HS_SUCCESS) return Scratch::ok;
  return rc == HS_NOMEM ? Scratch::no_memory : Scratch::invalid;
}

// Allocates the scratch for the listed images in list order, then lets the
// runtime validate the images that are referenced but not listed.
Scratch size_scratch(const View& v) {
  const unsigned char* base = v.range.base;
  uint64_t list_off = load_u64(base + offsetof(vrn::pd_header, db_list_off));
  if (!pd_offset_is_none(list_off)) {
    for (const unsigned char* slot = base + list_off;; slot += 8) {
      uint64_t off = load_u64(slot);
      if (pd_offset_is_none(off)) break;
      Scratch s = grow_scratch(base, off);
      if (s != Scratch::ok) return s;
    }
  }
  Scratch s = Scratch::ok;
  vrn::pd::each_unlisted_image([&](uint64_t off) {
    s = grow_scratch(base, off);
    return s == Scratch::ok;
  });
  return s;
}

// Maps the file at `path` and has it checked; kNone or why it was refused.
Refusal load(const char* path, const unsigned char* hint) {
  g.fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (g.fd == -1 || fstat(g.fd, &st) != 0) {
    g.open_errno = errno;
    return Refusal::kOpen;
  }
  if (st.st_size < static_cast<off_t>(sizeof(vrn::pd_header))) return Refusal::kTooShort;
  size_t len = static_cast<size_t>(st.st_size);
#ifdef VRN_FUZZ_HEAP_COPIES
  // Fuzz builds only: the file is read into a heap block of exactly its
  // size, so that a read past its end meets AddressSanitizer's red zone
  // instead of the rest of a mapped page.
  (void)hint;
  void* m = malloc(len);
  if (m == nullptr) return Refusal::kMap;
  for (size_t got = 0; got < len;) {
    ssize_t r = pread(g.fd, static_cast<unsigned char*>(m) + got, len - got, static_cast<off_t>(got));
    if (r <= 0) {
      free(m);
      return Refusal::kMap;
    }
    got += static_cast<size_t>(r);
  }
#else
  void* m = mmap(const_cast<unsigned char*>(hint), len, PROT_READ, MAP_PRIVATE, g.fd, 0);
  if (m == MAP_FAILED) {
    g.open_errno = errno;
    return Refusal::kMap;
  }
#endif
  g.base = static_cast<const unsigned char*>(m);
  g.length = len;

  if (load_u64(g.base) != vrn::kPdMagic) return Refusal::kMagic;
  if (load_u64(g.base + 8) != vrn::kPdFormat) return Refusal::kFormat;
  View v{vrn::CheckedRange(g.base, g.length),
         static_cast<int32_t>(load_u32(g.base + offsetof(vrn::pd_header, word_count)))};
  Refusal r = vrn::pd::check_file(v);
  if (r != Refusal::kNone) return r;

  switch (size_scratch(v)) {
    case Scratch::ok:
      break;
    case Scratch::no_memory:
      // Stays mapped; every scan finds nothing until the next load.
      if (g.scratch != nullptr) hs_free_scratch(g.scratch);
      g.scratch = nullptr;
      break;
    case Scratch::invalid:
      return Refusal::kImageInvalid;
  }
  return Refusal::kNone;
}

// Writes the reason of a refused load of `path` for vrn_last_load_error.
void note_refusal(Refusal r, const char* path) {
  const char* why = vrn::pd::refusal_text(r);
  switch (r) {
    case Refusal::kNone:
      vrn::load_error::clear();
      break;
    case Refusal::kPlatform:
      vrn::load_error::set("pd database %s: %s", path, why);
      break;
    case Refusal::kOpen:
    case Refusal::kMap:
      vrn::load_error::set("pd database %s: %s: %s", path, why, strerror(g.open_errno));
      break;
    default:
      vrn::load_error::set("pd database %s: damaged: %s", path, why);
      break;
  }
}

}  // namespace

namespace vrn::pd {

const unsigned char* base() { return g.base; }
size_t length() { return g.length; }
const pd_header* header() { return reinterpret_cast<const pd_header*>(g.base); }
hs_scratch_t* scratch() { return g.scratch; }

const void* resolve(uint64_t off, size_t need) { return loaded_view().at(off, need); }

uint64_t template_word(int w) {
  const pd_header* h = header();
  if (h == nullptr) return 0;
  const unsigned char* t = static_cast<const unsigned char*>(resolve(h->template_off, 8 * h->word_count));
  return t == nullptr ? 0 : load_u64(t + 8 * w);
}

const unsigned char* exception_list(const pd_func_entry* e) {
  return reinterpret_cast<const unsigned char*>(e) + kPdEntryFixedSize;
}

const unsigned char* rule_list(const pd_func_entry* e) {
  const unsigned char* slot = exception_list(e);
  while (!pd_offset_is_none(load_u64(slot))) slot += 8;
  return slot + 8;
}

const pd_confirm* confirm_record(uint32_t id) {
  const pd_header* h = header();
  if (h == nullptr || id < h->confirm_base || pd_offset_is_none(h->confirm_table_off)) {
    set_confirm_refusal(Refusal::kConfirmSlot);
    return nullptr;
  }
  // The table's offset lies inside the mapping (checked at load), so the
  // slot's offset cannot overflow: 8 * (2^32 - 1) is far below 2^64 - length.
  const View v = loaded_view();
  const unsigned char* slot = v.at(h->confirm_table_off + 8ULL * (id - h->confirm_base), 8);
  uint64_t off = slot == nullptr ? 0 : load_u64(slot);
  Refusal r = pd_offset_is_none(off) ? Refusal::kConfirmSlot : check_confirm(v, off);
  set_confirm_refusal(r);
  if (r != Refusal::kNone) return nullptr;
  return reinterpret_cast<const pd_confirm*>(g.base + off);
}

const void* confirm_extra(const pd_confirm* c) { return resolve(c->extra_off, sizeof(pcre_extra)); }

char* current_db_path_buffer() { return g.path; }

}  // namespace vrn::pd

extern "C" VRN_API void vrn_pd_set_v2_database_paths(char* versioned, char* plain) {
  if (versioned != nullptr) g.versioned_path = versioned;
  if (plain != nullptr) g.plain_path = plain;
}

extern "C" VRN_API int vrn_pd_database_init(void) {
  char vbuf[vrn::kPathMax];
  char pbuf[vrn::kPathMax];
  const char* vpath = g.versioned_path;
  const char* ppath = g.plain_path;
  if (vpath == nullptr) vpath = vrn::data_path(vbuf, sizeof vbuf, vrn::data_files::kPdVersioned) ? vbuf : nullptr;
  if (ppath == nullptr) ppath = vrn::data_path(pbuf, sizeof pbuf, vrn::data_files::kPdPlain) ? pbuf : nullptr;

  struct stat sv, sp;
  // errno of each stat, ENOENT for a path too long to form.
  auto look = [](const char* path, struct stat* st) { return path == nullptr ? ENOENT : stat(path, st) == 0 ? 0 : errno; };
  int v_errno = look(vpath, &sv);
  int p_errno = look(ppath, &sp);
  bool have_v = v_errno == 0;
  bool have_p = p_errno == 0;
  if (!have_v && !have_p) {
    vrn::pd::set_refusal(Refusal::kNoFile);
    // A candidate that could not be looked at (a directory without search
    // permission) is named with the cause; plain absence is the usual case.
    if (vpath != nullptr && v_errno != ENOENT)
      vrn::load_error::set("pd database %s: cannot look at: %s", vpath, strerror(v_errno));
    else if (ppath != nullptr && p_errno != ENOENT)
      vrn::load_error::set("pd database %s: cannot look at: %s", ppath, strerror(p_errno));
    else
      vrn::load_error::set("no pd database: neither %s nor %s exists", vpath != nullptr ? vpath : "(path too long)",
                           ppath != nullptr ? ppath : "(path too long)");
    return 0;
  }
  const char* chosen;
  if (have_v && have_p) {
    chosen = sp.st_mtim.tv_sec > sv.st_mtim.tv_sec ? ppath : vpath;
  } else {
    chosen = have_v ? vpath : ppath;
  }
  size_t n = strnlen(chosen, vrn::kPathMax - 1);
  memmove(g.path, chosen, n);
  memset(g.path + n, 0, sizeof g.path - n);

  if (hs_valid_platform() != HS_SUCCESS) {
    vrn::pd::set_refusal(Refusal::kPlatform);
    note_refusal(Refusal::kPlatform, g.path);
    return 0;
  }
  const unsigned char* hint = g.base;
  release();
  Refusal r = load(g.path, hint);
  vrn::pd::set_refusal(r);
  note_refusal(r, g.path);
  if (r != Refusal::kNone) {
    release();
    return 0;
  }
  vrn::context::verdict_inputs_changed();
  return 1;
}

extern "C" VRN_API void vrn_pd_database_deinit(void) { release(); }

extern "C" VRN_API const char* vrn_get_current_db_path(void) { return g.path; }

extern "C" VRN_API void vrn_pd_database_make_info(const pd_func_entry* entry, char* out) {
  if (entry == nullptr || out == nullptr) return;
  pd_func_entry e;
  memcpy(&e, entry, sizeof e);
  uint32_t low = static_cast<uint32_t>(e.flags);
  int b0 = (low & vrn::match_bits::kFlagReported) != 0;
  int bp = (low & vrn::match_bits::kParamBits) != 0;
  out[0] = static_cast<char>(e.letter);
  out[1] = e.flags != 0 ? 'd' : '0';
  out[2] = static_cast<char>(16 * (3 + b0 + bp));
}

extern "C" VRN_API void vrn_set_database_version(int version) { g.version = version; }

extern "C" VRN_API int vrn_get_database_version(void) { return g.version; }
