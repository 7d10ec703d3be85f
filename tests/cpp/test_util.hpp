#pragma once
// Small helpers shared by the C++ tests.
#include <exception>
#include <string>

#include <gtest/gtest.h>

namespace test_util {

// The message of the E that f throws. An exception of another type propagates and fails the test; a call that
// throws nothing fails it as well.
template <class E = std::exception, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing thrown";
    return "<nothing thrown>";
}

}  // namespace test_util
