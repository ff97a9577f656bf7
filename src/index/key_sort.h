// Sorting a tree's 128-bit entry keys for a bulk build.
#pragma once

#include <vector>

#include "numeric_key.h"

namespace quillmarsh {

// Sorts `keys` ascending: a radix sort over only the bits in which they
// differ, with a buffer of their size, or a comparison sort for the shortest
// vectors and for short ones whose keys differ in too many bits.
void sort_entry_keys(std::vector<SortKey>& keys);

}  // namespace quillmarsh
