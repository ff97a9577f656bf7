#include "large_array.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace quillmarsh {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

bool is_large(std::size_t bytes) { return POOLS_IN_USE && bytes >= LARGE_ARRAY_BYTES; }

std::size_t mapped_length(std::size_t bytes) { return round_up(bytes, 4096); }

}  // namespace

// Maps 2 MB more than needed and gives back what lies before the boundary
// and after the end.
void* map_on_huge_page_boundary(std::size_t length) {
    void* mapped = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = round_up(start, HUGE_PAGE);
    if (aligned > start) munmap(mapped, aligned - start);
    const std::uintptr_t end = start + length + HUGE_PAGE;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    return reinterpret_cast<void*>(aligned);
}

void* allocate_array(std::size_t bytes) {
    if (!is_large(bytes)) return ::operator new(bytes);
    const std::size_t length = mapped_length(bytes);
    void* storage = map_on_huge_page_boundary(length);
    // Only whole 2 MB pieces: a huge page at the end would be taken whole
    // even where the array leaves most of it untouched.
    const std::size_t whole = length / HUGE_PAGE * HUGE_PAGE;
    madvise(storage, whole, MADV_HUGEPAGE);
    return storage;
}

void release_array(void* storage, std::size_t bytes) noexcept {
    if (storage == nullptr) return;
    if (!is_large(bytes)) return ::operator delete(storage);
    munmap(storage, mapped_length(bytes));
}

}  // namespace quillmarsh
