#include "util/pcre_block.h"

#include <pcre.h>

#include "util/coding.h"

namespace vrn {

size_t pcre_block_size(const void* block, size_t available) {
  // pcre_fullinfo reads the magic number, the size and the mode flags from
  // the header, so the header must be there before it is asked.
  if (block == nullptr || available < pcre_layout::kFixedSize) return 0;
  size_t stated = 0;
  if (pcre_fullinfo(static_cast<const pcre*>(block), nullptr, PCRE_INFO_SIZE, &stated) != 0) return 0;
  if (stated < pcre_layout::kFixedSize || stated > available) return 0;
  // pcre_exec starts the code after the name table, wherever the header
  // places it: the table must start after the fixed part and end before the
  // last byte of the block, which holds at least the closing opcode.
  const unsigned char* p = static_cast<const unsigned char*>(block);
  size_t names = load_u16(p + pcre_layout::kNameTableOffsetOffset);
  size_t code = names + size_t{load_u16(p + pcre_layout::kNameEntrySizeOffset)} *
                            load_u16(p + pcre_layout::kNameCountOffset);
  if (names < pcre_layout::kFixedSize || code >= stated) return 0;
  return stated;
}

}  // namespace vrn
