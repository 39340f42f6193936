#pragma once
// What differs by operating system, as a handful of free functions. Exactly one
// platform_<os>.cpp is compiled.

#include "patching/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace morvane::platform {

// The full path of the running executable, when the system can tell it.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

} // namespace morvane::platform
