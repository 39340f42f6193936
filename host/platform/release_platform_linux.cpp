/*
 * Returns a view of a string literal, valid for the whole run.
 */
#include "host/platform/platform.hpp"

namespace morvane::platform {

std::string_view release_platform()
{
    return "linux";
}

} // namespace morvane::platform
