#pragma once
// A case that needs what a system may lack (strace, a symbolic link, a cap on
// a file's size, a tmpfs it may mount) skips itself where that is missing,
// unless MORVANE_REQUIRE_TEST_TOOLS=1: the project's test run sets it for the
// Linux suites, where everything is installed, so a missing tool fails the
// case there instead of turning the run green without the check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace morvane::test {

[[nodiscard]] inline bool missing_tools_fail()
{
    const char* required = std::getenv("MORVANE_REQUIRE_TEST_TOOLS");
    return required != nullptr && std::string_view(required) == "1";
}

} // namespace morvane::test

// Skips the case, or fails it where the tools are required. `why` may be a
// chain of << operands.
#define MORVANE_SKIP_OR_FAIL(why)                                                                  \
    do {                                                                                            \
        if (::morvane::test::missing_tools_fail())                                                  \
            GTEST_FAIL() << why << " (MORVANE_REQUIRE_TEST_TOOLS=1: the run must not skip this)"; \
        else                                                                                        \
            GTEST_SKIP() << why;                                                                    \
    } while (0)
