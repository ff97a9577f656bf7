// Array containers of a few values, kept by each thread for its next bitmaps.
//
// A narrow answer spreads a few ids over each of many containers (a hundred
// ids of a million-id index fall in sixteen), and each container is two small
// blocks of the C allocator, taken with every answer and given back with it.
// glibc keeps only seven freed blocks of a size per thread at hand and parks
// the rest, which the next free of a large block sweeps into its ordinary
// bins; every answer then paid for that sweep and for a slow search per block.
// Bitmaps released through release_bitmap hand their small array containers
// to the releasing thread's pool instead, and new_array_container takes from
// it. Containers of more values, bitsets and runs go to the allocator as
// before.
//
// A pooled container's capacity is rounded up to what its block holds anyway
// (blocks of 24, 40, 56 and 72 usable bytes), so it costs no more memory than
// a container made to measure.
#pragma once

// roaring.h first: it declares the container functions with C linkage.
#include <roaring/roaring.h>
#include <roaring/containers/array.h>

#include <cstdint>

namespace quillmarsh {

// An empty array container with room for at least `values` values; null
// when memory runs out.
array_container_t* new_array_container(std::int32_t values);

// Frees a bitmap and its containers, keeping small array containers for reuse.
void release_bitmap(roaring_bitmap_t* bitmap);

}  // namespace quillmarsh
