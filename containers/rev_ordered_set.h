// Layout checks of the reverse-ordered set record as it lies in a region.
#pragma once

#include <stddef.h>

#include "vrn/set.h"

namespace vrn {

static_assert(sizeof(rev_ordered_set) == 24);
static_assert(offsetof(rev_ordered_set, members) == 0);
static_assert(offsetof(rev_ordered_set, member_count) == 8);
static_assert(offsetof(rev_ordered_set, capacity) == 12);
static_assert(offsetof(rev_ordered_set, region) == 16);
static_assert(alignof(rev_ordered_set) == 1);

}  // namespace vrn
