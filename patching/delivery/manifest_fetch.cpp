/*
 * Turns a manifest address into a decoded Manifest or a single error line. The bytes go through a
 * fixed order of steps: the download under a status and size check, the signature check when a key
 * is given, then the decoder, which therefore sees no list that failed its signature check. A
 * failure at one step returns at once, so the later ones do not run.
 */
#include "patching/delivery/manifest_fetch.hpp"

#include "patching/delivery/http.hpp"
#include "patching/delivery/manifest_signature.hpp"
#include "patching/delivery/patch_url.hpp"

namespace morvane {
namespace {

// The decoder's own detail (which member, which byte) is not for players: a
// broken body and a malformed document read the same.
constexpr std::string_view corrupt_description = "the response body could not be decoded as a patch list";

} // namespace

Result<Manifest> fetch_manifest(const std::string& manifest_url, std::string_view public_key,
                                const DocumentFetch& fetch)
{
    http::WholeBody whole;
    whole.limit = max_manifest_bytes;
    whole.too_large = "The patch list looks corrupt: it is larger than 16 MiB";
    whole.on_status = [](long status) -> Result<void> {
        if (status < 200 || status > 299)
            return fail("Patch server returned " + http::status_text(status));
        return {};
    };
    auto body = fetch_document(normalize_url(manifest_url), whole, fetch);
    // A stall can come before or after the head, so it is tested ahead of the stage; otherwise one
    // during the body would read as a corrupt list.
    if (!body && body.error().stalled)
        return fail("Couldn't download the patch list: " + body.error().message);
    if (!body) {
        switch (body.error().stage) {
        // The line from on_status or too_large is already a whole message, so it gets no prefix.
        case http::Stage::rejected:
            return fail(std::move(body).error().message);
        case http::Stage::body:
            return fail("The patch list looks corrupt: " + std::string(corrupt_description));
        case http::Stage::no_response:
            return fail("Couldn't reach the patch server: " + body.error().message);
        }
    }
    if (!public_key.empty()) {
        if (auto trusted = check_manifest_signature(normalize_url(manifest_url), *body, public_key, fetch); !trusted)
            return std::unexpected(std::move(trusted).error());
    }
    auto manifest = decode_manifest(*body);
    if (!manifest)
        return fail("The patch list looks corrupt: " + std::string(corrupt_description));
    return manifest;
}

} // namespace morvane
