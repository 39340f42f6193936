/*
 * Fetches the signature that lies beside a manifest and tests it against the manifest's bytes.
 * check_manifest_signature does the network part and sorts its failures, then hands the text to
 * verify_manifest_signature, which fetches nothing. Both parse the public key first, so a
 * malformed key is reported ahead of a missing or wrong signature.
 */
#include "patching/delivery/manifest_signature.hpp"

#include "patching/delivery/http.hpp"
#include "patching/manifest/signature.hpp"

namespace morvane {
namespace {

constexpr std::string_view corrupt = "The patch list looks corrupt: ";
constexpr std::string_view no_signature = "no signature";
constexpr std::string_view malformed = "the signature is malformed";
constexpr std::string_view mismatch = "the signature does not match";

// A signature is under a hundred bytes of text; a server that sends more is
// not sending a signature, and it is not kept in memory.
constexpr std::size_t max_signature_bytes = 4096;

std::unexpected<std::string> corrupt_list(std::string_view why)
{
    return fail(std::string(corrupt) + std::string(why));
}

} // namespace

std::string manifest_signature_url(std::string_view manifest_url)
{
    // The suffix belongs to the path: "list.json?v=2" becomes "list.json.sig?v=2", whereas adding
    // it at the end would only change the query.
    auto path_end = manifest_url.find_first_of("?#");
    if (path_end == std::string_view::npos)
        return std::string(manifest_url) + ".sig";
    return std::string(manifest_url.substr(0, path_end)) + ".sig" + std::string(manifest_url.substr(path_end));
}

Result<void> verify_manifest_signature(std::string_view manifest, const std::optional<std::string>& signature,
                                       std::string_view public_key)
{
    auto key = parse_public_key(public_key);
    if (!key)
        return std::unexpected(std::move(key).error());
    if (!signature)
        return corrupt_list(no_signature);
    // The download has the same limit, but a caller may pass text from elsewhere; exactly 4096
    // bytes still goes on to the parser.
    if (signature->size() > max_signature_bytes)
        return corrupt_list(malformed);
    auto parsed = parse_signature(*signature);
    if (!parsed)
        return corrupt_list(malformed);
    auto valid = ecdsa_p256_sha256_verify(*key, manifest, *parsed);
    // Two layers: an error here means the verification gave no answer and keeps its own line,
    // while a false value below is a mismatch.
    if (!valid)
        return fail(std::move(valid).error());
    if (!*valid)
        return corrupt_list(mismatch);
    return {};
}

Result<void> check_manifest_signature(const std::string& manifest_url, std::string_view manifest,
                                      std::string_view public_key, const DocumentFetch& fetch)
{
    // A malformed key fails before anything more is fetched.
    if (auto key = parse_public_key(public_key); !key)
        return std::unexpected(std::move(key).error());
    http::WholeBody whole;
    whole.limit = max_signature_bytes;
    whole.too_large = std::string(corrupt) + std::string(malformed);
    whole.on_status = [](long status) -> Result<void> {
        // This refusal comes back below as Stage::rejected, so a 404 ends as "no signature" and a
        // 500 as the server's status.
        if (status == 404 || status == 410)
            return corrupt_list(no_signature);
        if (status < 200 || status > 299)
            return fail("Patch server returned " + http::status_text(status));
        return {};
    };
    auto body = fetch_document(manifest_signature_url(manifest_url), whole, fetch);
    if (!body && body.error().stalled)
        return fail("Couldn't download the patch list: " + body.error().message);
    if (!body) {
        switch (body.error().stage) {
        case http::Stage::rejected:
            return fail(std::move(body).error().message);
        case http::Stage::body:
            return corrupt_list(malformed);
        case http::Stage::no_response:
            return fail("Couldn't reach the patch server: " + body.error().message);
        }
    }
    // on_status has already refused an absent file, so the optional always holds text here; an
    // empty body is left to parse_signature.
    return verify_manifest_signature(manifest, *body, public_key);
}

} // namespace morvane
