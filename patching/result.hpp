#pragma once
// The one error type of the engine and the host: a single human-readable line,
// built where the failure happens (fixed text, then the name or path, then the
// system's own description).

#include <expected>
#include <string>

namespace morvane {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error line.
inline std::unexpected<std::string> fail(std::string line)
{
    return std::unexpected(std::move(line));
}

} // namespace morvane
