// Internal failures: broken invariants, poisoned locks and impossible states.
//
// Native code never returns error codes for these. It throws `InternalFailure`,
// and the call guard at the Python boundary turns it into the module's
// internal-failure exception (derived from BaseException) after reporting the
// message and source location on standard error. Keeping this header free of
// Python lets the native structures be tested without an interpreter.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace quillmarsh {

class InternalFailure : public std::runtime_error {
public:
    InternalFailure(std::string message, std::source_location where)
        : std::runtime_error(std::move(message)), where_(where) {}

    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// Throws InternalFailure carrying `message` and the caller's location.
[[noreturn]] inline void fail(std::string message,
                              std::source_location where = std::source_location::current()) {
    throw InternalFailure(std::move(message), where);
}

// Checks a condition that the data structures guarantee; throws when it does not hold.
inline void check(bool condition, const char* message,
                  std::source_location where = std::source_location::current()) {
    if (!condition) [[unlikely]] {
        fail(message, where);
    }
}

}  // namespace quillmarsh
