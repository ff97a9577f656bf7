#include "container_pool.h"

#include <roaring/containers/containers.h>
#include <roaring/roaring_array.h>

#include <array>
#include <cstdlib>

namespace quillmarsh {
namespace {

// Capacities a pooled container has: the values that blocks of 24, 40, 56
// and 72 bytes hold.
constexpr std::array<std::int32_t, 4> CAPACITIES = {12, 20, 28, 36};
// Containers kept per capacity: a few narrow answers' worth.
constexpr std::size_t DEPTH = 64;

// Which of CAPACITIES a container of `values` values takes; CAPACITIES.size()
// when it is too large to be pooled.
std::size_t class_for(std::int32_t values) {
    std::size_t c = 0;
    while (c < CAPACITIES.size() && CAPACITIES[c] < values) ++c;
    return c;
}

struct Pool {
    std::array<std::array<array_container_t*, DEPTH>, CAPACITIES.size()> kept;
    std::array<std::size_t, CAPACITIES.size()> count;
};

// Only a pointer lives in thread-local storage: the module's thread-locals
// sit in the small static block that a loaded library shares. `closed` is
// set once the thread's pool has been drained at its exit, so that bitmaps
// freed later by other thread-local destructors go straight to the allocator.
constinit thread_local Pool* pool = nullptr;
constinit thread_local bool closed = false;

struct Drain {
    bool armed = false;
    ~Drain() {
        if (pool != nullptr) {
            for (std::size_t c = 0; c < CAPACITIES.size(); ++c) {
                for (std::size_t i = 0; i < pool->count[c]; ++i) array_container_free(pool->kept[c][i]);
            }
            std::free(pool);
            pool = nullptr;
        }
        closed = true;
    }
};
thread_local Drain drain;

// Keeps a freed container when it has a pooled capacity and there is room.
bool keep(array_container_t* array) {
    const std::size_t c = class_for(array->capacity);
    if (c == CAPACITIES.size() || CAPACITIES[c] != array->capacity || closed) return false;
    if (pool == nullptr) {
        pool = static_cast<Pool*>(std::calloc(1, sizeof(Pool)));  // zeroed: every count 0
        if (pool == nullptr) return false;
        drain.armed = true;  // its destructor now runs at thread exit
    }
    if (pool->count[c] == DEPTH) return false;
    array->cardinality = 0;
    pool->kept[c][pool->count[c]++] = array;
    return true;
}

}  // namespace

array_container_t* new_array_container(std::int32_t values) {
    const std::size_t c = class_for(values);
    if (c == CAPACITIES.size()) return array_container_create_given_capacity(values);
    if (pool != nullptr && pool->count[c] > 0) return pool->kept[c][--pool->count[c]];
    return array_container_create_given_capacity(CAPACITIES[c]);
}

void release_bitmap(roaring_bitmap_t* bitmap) {
    roaring_array_t& table = bitmap->high_low_container;
    if (table.flags & ROARING_FLAG_FROZEN) {
        roaring_bitmap_free(bitmap);
        return;
    }
    for (std::int32_t i = 0; i < table.size; ++i) {
        if (table.typecodes[i] == ARRAY_CONTAINER_TYPE_CODE && keep(static_cast<array_container_t*>(table.containers[i]))) {
            continue;
        }
        container_free(table.containers[i], table.typecodes[i]);
    }
    ra_clear_without_containers(&table);
    std::free(bitmap);
}

}  // namespace quillmarsh
