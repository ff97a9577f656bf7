// Notice of long work ahead, for whoever runs an evaluation.
//
// A query called from Python keeps the interpreter lock until its evaluation
// meets a step long enough that other threads should run meanwhile: handing
// the lock over and taking it back costs about as much as a narrow query's
// whole search. The evaluation reports the size of each large step before
// taking it; the listener that the caller set on this thread decides.
#pragma once

#include <cstddef>

namespace quillmarsh {

class LongWorkListener {
public:
    // Called, on the listening thread, before a step over at least LONG_WORK_IDS ids.
    virtual void on_long_work() noexcept = 0;

protected:
    ~LongWorkListener() = default;
};

// Ids from which a step counts as long: some microseconds of work.
inline constexpr std::size_t LONG_WORK_IDS = 4096;

// Reports a step over about `ids` ids to this thread's listener, if any.
void note_work(std::size_t ids) noexcept;

// The ids of a run of steps so far, reported before each step: many short
// steps (an In of many values, an Or of many parts) can add up to long work.
class WorkTally {
public:
    void step(std::size_t ids) noexcept { note_work(total_ += ids); }

private:
    std::size_t total_ = 0;
};

// Sets this thread's listener (null for none) and returns the one it replaces.
LongWorkListener* listen_for_long_work(LongWorkListener* listener) noexcept;

}  // namespace quillmarsh
