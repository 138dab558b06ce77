#include "util/pcre_block.h"

#include <pcre.h>

namespace vrn {

size_t pcre_block_size(const void* block, size_t available) {
  // pcre_fullinfo reads the magic number, the size and the mode flags from
  // the header, so the header must be there before it is asked.
  if (block == nullptr || available < pcre_layout::kFixedSize) return 0;
  size_t stated = 0;
  if (pcre_fullinfo(static_cast<const pcre*>(block), nullptr, PCRE_INFO_SIZE, &stated) != 0) return 0;
  if (stated < pcre_layout::kFixedSize || stated > available) return 0;
  return stated;
}

}  // namespace vrn
