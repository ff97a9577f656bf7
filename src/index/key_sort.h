// Sorting a tree's 128-bit entry keys for a bulk build.
#pragma once

#include <vector>

#include "numeric_key.h"

namespace quillmarsh {

// Sorts `keys` ascending. A long vector takes a radix sort over only the bits
// in which its keys differ, with a buffer of its size; a short one a
// comparison sort.
void sort_entry_keys(std::vector<SortKey>& keys);

}  // namespace quillmarsh
