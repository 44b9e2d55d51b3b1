// The recorder's error convention in tests: a call that returns bool and
// puts its message in a std::string& err, seen as the message it gives.
#pragma once
#include <gtest/gtest.h>

#include <string>

// "" when call(err) succeeds, its message when it fails. A failure without
// a message, or a success that leaves one, fails the test.
template <class F>
std::string error_of(F&& call) {
    std::string err;
    const bool ok = call(err);
    EXPECT_EQ(ok, err.empty()) << (ok ? "succeeded, with the message: " : "failed without a message") << err;
    return ok ? std::string() : err;
}
