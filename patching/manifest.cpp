#include "patching/manifest.hpp"

#include "patching/digest.hpp"
#include "patching/json_strict.hpp"
#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace morvane {
namespace {

using json::Presence;

constexpr auto entry_members = std::to_array<json::Member<PatchEntry>>({
    json::member<&PatchEntry::seq, json::decode_u32>("seq", Presence::required),
    json::member<&PatchEntry::name, json::decode_string>("name", Presence::required),
    json::member<&PatchEntry::sha256, json::decode_string>("sha256", Presence::required),
    json::member<&PatchEntry::size, json::decode_u64>("size", Presence::optional),
    json::member<&PatchEntry::date, json::decode_string>("date", Presence::optional),
    json::member<&PatchEntry::notes, json::decode_string>("notes", Presence::optional),
    json::member<&PatchEntry::kind, json::decode_string>("kind", Presence::optional),
    json::member<&PatchEntry::target, json::decode_string>("target", Presence::optional),
    json::member<&PatchEntry::result_sha256, json::decode_string>("result_sha256", Presence::optional),
    json::member<&PatchEntry::remove, json::decode_string_array>("remove", Presence::optional),
});

Result<std::vector<PatchEntry>> decode_patches(const json::Value& v)
{
    return json::decode_record_array<PatchEntry>(v, entry_members, PatchEntry{});
}

Result<std::vector<std::string>> decode_mirrors(const json::Value& v)
{
    auto mirrors = json::decode_string_array(v);
    if (!mirrors)
        return mirrors;
    for (const std::string& url : *mirrors) {
        if (!is_mirror_url(url))
            return fail("not an http or https folder address: " + url);
    }
    return mirrors;
}

constexpr auto manifest_members = std::to_array<json::Member<Manifest>>({
    json::member<&Manifest::base_grf, json::decode_string>("base_grf", Presence::optional),
    json::member<&Manifest::patches, decode_patches>("patches", Presence::required),
    json::member<&Manifest::mirrors, decode_mirrors>("mirrors", Presence::optional),
});

constexpr auto state_members = std::to_array<json::Member<PatchState>>({
    json::member<&PatchState::applied_seq, json::decode_u32>("applied_seq", Presence::required),
});

} // namespace

bool is_mirror_url(std::string_view url)
{
    std::size_t host = 0;
    if (url.size() > 7 && ascii_iequals(url.substr(0, 7), "http://"))
        host = 7;
    else if (url.size() > 8 && ascii_iequals(url.substr(0, 8), "https://"))
        host = 8;
    else
        return false;
    if (url[host] == '/' || !json::is_valid_utf8(url))
        return false;
    // The patch's name is appended to the path: a query or a fragment would
    // swallow it, and white space or a control would be a different address
    // to every client.
    for (char c : url) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '?' || c == '#')
            return false;
    }
    return true;
}

InstallKind install_kind(std::string_view kind)
{
    if (ascii_iequals(kind, "merge"))
        return InstallKind::merge;
    if (ascii_iequals(kind, "file"))
        return InstallKind::file;
    return InstallKind::overlay;
}

Result<Manifest> decode_manifest(std::string_view body)
{
    auto value = json::parse(body);
    if (!value)
        return std::unexpected(std::move(value).error());
    return json::decode_record<Manifest>(*value, manifest_members, Manifest{});
}

Result<void> require_digests(std::span<const PatchEntry> entries)
{
    for (const PatchEntry& entry : entries) {
        if (entry.sha256.empty())
            return fail("patch " + std::to_string(entry.seq) + " (" + escape_controls(entry.name) + ") has no sha256");
    }
    return {};
}

std::string patch_entry_json(const PatchEntry& entry)
{
    nlohmann::ordered_json j;
    j["seq"] = entry.seq;
    j["name"] = entry.name;
    j["sha256"] = entry.sha256;
    j["size"] = entry.size;
    j["date"] = entry.date;
    j["notes"] = entry.notes;
    j["kind"] = entry.kind;
    j["target"] = entry.target;
    j["result_sha256"] = entry.result_sha256;
    j["remove"] = entry.remove;
    // Invalid UTF-8 cannot come from the strict reader; replace rather than throw
    // for entries built elsewhere.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::uint32_t load_applied_seq(const std::filesystem::path& launcher_dir)
{
    auto text = fileio::read_file(launcher_dir / state_file_name);
    if (!text || !json::is_valid_utf8(*text))
        return 0;
    auto value = json::parse(*text);
    if (!value)
        return 0;
    auto state = json::decode_record<PatchState>(*value, state_members, PatchState{});
    return state ? state->applied_seq : 0;
}

std::string patch_state_text(std::uint32_t seq)
{
    return "{\n  \"applied_seq\": " + std::to_string(seq) + "\n}";
}

void save_applied_seq(const std::filesystem::path& launcher_dir, std::uint32_t seq)
{
    // A failed write is dropped on purpose: the next run offers the patch again.
    (void)fileio::write_file_atomically(launcher_dir / state_file_name, patch_state_text(seq));
}

} // namespace morvane
