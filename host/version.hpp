#pragma once
// The launcher's own version, from the build: the CMake project version, the
// one place it is written. It lives in a library of one object
// (host/version/), so that a test can link a second launcher that reports
// another version without building anything else again.

#include <string_view>

namespace morvane {

// Dotted numbers, as in the patch list's `launcher` member: "1.0.0".
[[nodiscard]] std::string_view launcher_version();

} // namespace morvane
