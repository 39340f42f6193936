#pragma once
// Fetching the patch list: one request, its signature checked when the
// launcher has a key, then the strict decoder.

#include "patching/delivery/document_fetch.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// The most a manifest may be: far above any real patch list, far below what
// a hostile or broken server could send to fill the player's memory.
inline constexpr std::uint64_t max_manifest_bytes = 16u << 20;

// A GET of normalize_url(manifest_url) by fetch_document (a transient
// failure or a stall sent again under `fetch.retry`, the whole within
// `fetch.time_limit`), decoded strictly. With a
// `public_key` (the text form of signature.hpp) the manifest's bytes must
// first pass check_manifest_signature, and exactly those bytes are decoded; an
// empty key checks nothing. A body over max_manifest_bytes, declared or
// received, ends the request there. Error lines:
//   "Couldn't reach the patch server: " + the transport failure's description
//   "Couldn't download the patch list: " + the stall's description
//       ("Transfer stalled: less than 1024 bytes a second for 30 s (ADDRESS)",
//       "Transfer took longer than 120 s (ADDRESS)"), before or after the head
//   "Patch server returned " + code + " " + standard reason phrase
//   "The patch list looks corrupt: it is larger than 16 MiB"
//   "The patch list looks corrupt: " + a generic decoding description
//   those of check_manifest_signature (manifest_signature.hpp)
[[nodiscard]] Result<Manifest> fetch_manifest(const std::string& manifest_url, std::string_view public_key = {},
                                              const DocumentFetch& fetch = {});

} // namespace morvane
