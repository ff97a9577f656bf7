/*
 * Keeps one listener pointer per thread and calls it for steps of at least LONG_WORK_IDS ids;
 * smaller steps cost one comparison.
 */
#include "long_work.h"

namespace quillmarsh {
namespace {

constinit thread_local LongWorkListener* LISTENER = nullptr;

}  // namespace

void note_work(std::size_t ids) noexcept {
    if (ids >= LONG_WORK_IDS && LISTENER != nullptr) LISTENER->on_long_work();
}

LongWorkListener* listen_for_long_work(LongWorkListener* listener) noexcept {
    LongWorkListener* previous = LISTENER;
    LISTENER = listener;
    return previous;
}

}  // namespace quillmarsh
