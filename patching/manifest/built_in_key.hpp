#pragma once
// The public key this build checks patch lists with by default, in the text
// form of signature.hpp; empty when the build has none, and then patch lists
// are not checked. It comes from the CMake option MORVANE_MANIFEST_PUBLIC_KEY.
// The engine itself takes the key as a parameter: only the launcher and
// morvane-patch reach for this default.

#include <string_view>

namespace morvane {

[[nodiscard]] std::string_view built_in_manifest_key();

} // namespace morvane
