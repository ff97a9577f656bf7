// Software prefetching for walks over objects scattered through memory: a
// walk that first asks for every line it will read, then reads them, waits
// for its cache misses side by side instead of one after another.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace quillmarsh {

inline constexpr std::size_t CACHE_LINE = 64;

// Starts loading every cache line of [first, first + bytes).
inline void prefetch_range(const void* first, std::size_t bytes) {
    const char* begin = static_cast<const char*>(first);
    for (const char* line = begin; line < begin + bytes; line += CACHE_LINE) __builtin_prefetch(line);
    __builtin_prefetch(begin + bytes - 1);
}

// Calls f(chunk) for consecutive chunks of at most `Size` items: the unit a
// staged walk asks for before it reads, small enough to stay in the cache.
template <std::size_t Size, typename T, typename F>
void for_each_chunk(std::span<const T> items, F&& f) {
    for (std::size_t start = 0; start < items.size(); start += Size) {
        f(items.subspan(start, std::min(Size, items.size() - start)));
    }
}

}  // namespace quillmarsh
