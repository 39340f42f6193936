#pragma once
// The addresses the launcher asks for: the patch list's as the operator wrote
// it, and each patch's, built from the list's folder and the patch's name.

#include <string>
#include <string_view>

namespace morvane {

// The folder the patch files are fetched from: the manifest address cut before
// its last "/", or the whole address when it has none.
[[nodiscard]] std::string patch_base_url(std::string_view manifest_url);

// An address as a URL parser normalises it before the request, so that an
// operator's "patches/new files/manifest.json" works: after the scheme and the
// host, "\" in the path becomes "/", and every byte an address may not hold
// raw is percent-encoded (upper-case hexadecimal): the controls, space,
// bytes above 0x7E, and " < > ` { }. "%" is left alone, so an address already
// encoded stays as it is.
[[nodiscard]] std::string normalize_url(std::string_view url);

// The address of a patch: normalize_url(base_url), "/" and the name as a
// path, "\" turned into "/" and every other byte but the letters, digits and
// "-" "." "_" "~" percent-encoded (upper-case hexadecimal), "%" included, so
// that decoding the path gives back the name: "a b.grf" is requested as
// "a%20b.grf", "50%.grf" as "50%25.grf", "%2e%2e%2fx.grf" as
// "%252e%252e%252fx.grf".
[[nodiscard]] std::string patch_url(std::string_view base_url, std::string_view name);

} // namespace morvane
