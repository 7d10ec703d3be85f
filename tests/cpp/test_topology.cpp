#include <gtest/gtest.h>

#include "bindings/version_check.hpp"
#include "circuit/topology.hpp"

using topology::SwitchStateMask;

TEST(VersionCheck, AcceptsOnly311Family) {
    using tarvex_kernel_bindings::interpreter_version_compatible;
    struct Case { const char* runtime; bool ok; };
    const Case cases[] = {
        {"3.11.4 (main, Jun  7 2023, 00:00:00) [GCC 12.2.0]", true},
        {"3.11", true},
        {"3.10.12 (main)", false},
        {"3.12.0 (main)", false},
        {"3.110", false},
    };
    for (const auto& c : cases) EXPECT_EQ(interpreter_version_compatible("3.11", c.runtime), c.ok) << c.runtime;
    EXPECT_EQ(tarvex_kernel_bindings::version_mismatch_message("3.11", "3.12.0 (main)"),
              "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
              "incompatible: 3.12.0 (main).");
}
