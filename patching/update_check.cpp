/*
 * Fetches the patch list over HTTP, checks it against the public key when one is given, and
 * reduces it to the entries above the seq recorded on this machine. Control runs from
 * check_updates through fetch_pending to fetch_manifest, and a failure at any stage travels back
 * up as a finished error line. The order counts: the signature is checked before decoding, and the
 * list is decoded before the local state is read. The URL helpers encode addresses and patch names
 * by different rules, since an address may be encoded already. No state is kept between calls.
 */
#include "patching/update_check.hpp"

#include "patching/http.hpp"
#include "patching/launcher_update.hpp"
#include "patching/manifest_signature.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace morvane {
namespace {

// The decoder's own detail (which member, which byte) is not for players: a
// broken body and a malformed document read the same.
constexpr std::string_view corrupt_description = "the response body could not be decoded as a patch list";

// Where append_encoded stands in an address: in the path a backslash becomes a slash, after the
// first "?" or "#" it is kept as it is.
enum class Part { path, rest };
enum class Text { address, file_name };

// What an address may not hold raw: the C0 controls, space, DEL and every
// byte of a multi-byte character, and the few printable characters a URL
// parser encodes in a path.
bool address_needs_encoding(char c)
{
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F)
        return true;
    return c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
}

// A patch's name is a file name, not a piece of an address: every byte but
// the letters, digits and "-" "." "_" "~" is encoded, "%" first of all (a
// raw "%2e%2e%2f" would be "../" to the server), so the server decodes
// exactly the name. "/" stays the separator.
bool name_needs_encoding(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return false;
    return c != '-' && c != '.' && c != '_' && c != '~' && c != '/';
}

bool needs_encoding(char c, Text text)
{
    return text == Text::file_name ? name_needs_encoding(c) : address_needs_encoding(c);
}

// Works byte by byte and appends to out, so a caller can put a finished prefix there first. As an
// address, "a\b c?d\e" becomes "a/b%20c?d\e".
void append_encoded(std::string& out, std::string_view input, Text text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    Part part = Part::path;
    for (char c : input) {
        // Only an address has a query or a fragment. In a file name "?" and "#" belong to the name
        // and become %3F and %23, so there the whole text counts as path.
        if (text == Text::address && (c == '?' || c == '#'))
            part = Part::rest;
        // The swap comes before the encoding test: the new slash passes both rules, while a file
        // name's backslash tested first would come out as %5C.
        if (part == Part::path && c == '\\')
            c = '/';
        if (!needs_encoding(c, text)) {
            out += c;
            continue;
        }
        // The unsigned value keeps both table indexes within 0 to 15: byte 0xE9 gives 14 and 9 and
        // is written %E9. A negative char would index before the table.
        auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
}

// Where the path starts: after "scheme://host", or at 0 without a scheme.
std::size_t path_start(std::string_view url)
{
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return 0;
    // The search starts three characters on, so the slashes of "://" do not end the host. An
    // address that stops after its host yields its full length, which leaves an empty path to
    // encode.
    std::size_t host_end = url.find_first_of("/\\?#", scheme_end + 3);
    return host_end == std::string_view::npos ? url.size() : host_end;
}

} // namespace

std::string normalize_url(std::string_view url)
{
    std::size_t start = path_start(url);
    std::string out(url.substr(0, start));
    append_encoded(out, url.substr(start), Text::address);
    return out;
}

std::string patch_url(std::string_view base_url, std::string_view name)
{
    std::string out = normalize_url(base_url) + "/";
    append_encoded(out, name, Text::file_name);
    return out;
}

Result<Manifest> fetch_manifest(const std::string& manifest_url, std::string_view public_key)
{
    http::WholeBody whole;
    whole.limit = max_manifest_bytes;
    whole.too_large = "The patch list looks corrupt: it is larger than 16 MiB";
    // A status outside 200 to 299 is turned into its line here, and that line comes back below as
    // a rejected request.
    whole.on_status = [](long status) -> Result<void> {
        if (status < 200 || status > 299)
            return fail("Patch server returned " + http::status_text(status));
        return {};
    };
    auto body = http::get_whole(normalize_url(manifest_url), whole);
    if (!body) {
        // A rejected request brings its own complete line and gets no prefix. A broken body drops
        // its detail for the general description, and a transport failure keeps its detail, which
        // can help the player.
        switch (body.error().stage) {
        case http::Stage::rejected:
            return fail(std::move(body).error().message);
        case http::Stage::body:
            return fail("The patch list looks corrupt: " + std::string(corrupt_description));
        case http::Stage::no_response:
            return fail("Couldn't reach the patch server: " + body.error().message);
        }
    }
    // This runs on the raw body before decode_manifest sees it, so with a key no unverified bytes
    // reach the decoder. The address passed is the normalised one that was requested.
    if (!public_key.empty()) {
        if (auto trusted = check_manifest_signature(normalize_url(manifest_url), *body, public_key); !trusted)
            return std::unexpected(std::move(trusted).error());
    }
    auto manifest = decode_manifest(*body);
    if (!manifest)
        return fail("The patch list looks corrupt: " + std::string(corrupt_description));
    return manifest;
}

std::vector<PatchEntry> pending_patches(const std::vector<PatchEntry>& patches, std::uint32_t applied_seq)
{
    std::vector<PatchEntry> pending;
    for (const PatchEntry& entry : patches) {
        if (entry.seq > applied_seq)
            pending.push_back(entry);
    }
    // Stable, so entries that share a seq keep the order of the list. With applied_seq 2, the seqs
    // 3, 2, 5, 3 become 3, 3, 5, the first 3 still in front.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PatchEntry& a, const PatchEntry& b) { return a.seq < b.seq; });
    return pending;
}

Result<PendingUpdates> fetch_pending(const std::string& manifest_url, const std::filesystem::path& launcher_dir,
                                     std::string_view public_key)
{
    auto manifest = fetch_manifest(manifest_url, public_key);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    PendingUpdates updates{std::move(*manifest), load_applied_seq(launcher_dir), {}};
    // Reads the list through updates, because the local manifest was moved from one line above.
    updates.pending = pending_patches(updates.manifest.patches, updates.applied_seq);
    // Entries at or below applied_seq are never downloaded again, so an old
    // entry without a digest does not stop a signed list.
    if (!public_key.empty()) {
        if (auto checked = require_digests(updates.pending); !checked)
            return fail("The patch list looks corrupt: " + std::move(checked).error());
    }
    return updates;
}

Result<UpdateStatus> check_updates(const std::string& manifest_url, const std::filesystem::path& launcher_dir,
                                   std::string_view public_key, std::string_view platform,
                                   std::string_view own_version)
{
    auto updates = fetch_pending(manifest_url, launcher_dir, public_key);
    if (!updates)
        return std::unexpected(std::move(updates).error());
    UpdateStatus status;
    status.applied_seq = updates->applied_seq;
    status.pending = std::move(updates->pending);
    for (const PatchEntry& entry : status.pending)
        status.total_bytes += entry.size;
    // The release is copied into the status, which outlives the fetched manifest held by updates.
    if (const LauncherRelease* newer = newer_launcher(updates->manifest, platform, own_version))
        status.launcher = *newer;
    status.up_to_date = status.pending.empty() && !status.launcher;
    return status;
}

std::string update_status_json(const UpdateStatus& status)
{
    std::string out = "{\"applied_seq\":" + std::to_string(status.applied_seq) + ",\"pending\":[";
    for (std::size_t i = 0; i < status.pending.size(); ++i) {
        if (i > 0)
            out += ',';
        out += patch_entry_json(status.pending[i]);
    }
    out += "],\"total_bytes\":" + std::to_string(status.total_bytes);
    out += ",\"up_to_date\":";
    out += status.up_to_date ? "true" : "false";
    // The launcher's strings go through the JSON library for their escaping, and the ordered type
    // keeps version, name, size in that order. With the replace handler invalid UTF-8 becomes a
    // replacement character, where the default would throw.
    if (status.launcher) {
        nlohmann::ordered_json launcher;
        launcher["version"] = status.launcher->version;
        launcher["name"] = status.launcher->name;
        launcher["size"] = status.launcher->size;
        out += ",\"launcher\":" + launcher.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    out += '}';
    return out;
}

// The slash itself is cut off too, since patch_url puts one between the base and the name.
std::string patch_base_url(std::string_view manifest_url)
{
    auto slash = manifest_url.rfind('/');
    if (slash == std::string_view::npos)
        return std::string(manifest_url);
    return std::string(manifest_url.substr(0, slash));
}

} // namespace morvane
