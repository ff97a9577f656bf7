// Software prefetching for walks over objects scattered through memory: a
// walk that first asks for every line it will read, then reads them, waits
// for its cache misses side by side instead of one after another.
#pragma once

#include <cstddef>

namespace quillmarsh {

// Starts loading every cache line of [first, first + bytes).
inline void prefetch_range(const void* first, std::size_t bytes) {
    const char* begin = static_cast<const char*>(first);
    for (const char* line = begin; line < begin + bytes; line += 64) __builtin_prefetch(line);
    __builtin_prefetch(begin + bytes - 1);
}

}  // namespace quillmarsh
