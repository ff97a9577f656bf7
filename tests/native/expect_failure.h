// expect_failure: asserts that `f` throws an InternalFailure with exactly `message`.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal_failure.h"

namespace quillmarsh {

template <class F>
void expect_failure(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected an internal failure \"" << message << "\"";
    } catch (const InternalFailure& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace quillmarsh
