#include "patching/manifest/manifest.hpp"

#include "patching/digest.hpp"
#include "patching/json_strict.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>

namespace morvane {
namespace {

using json::Presence;

Result<std::optional<std::uint64_t>> decode_optional_u64(const json::Value& v)
{
    auto value = json::decode_u64(v);
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::optional<std::uint64_t>(*value);
}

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
    json::member<&PatchEntry::result_size, decode_optional_u64>("result_size", Presence::optional),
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

bool is_hex_digest(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text) {
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !letter)
            return false;
    }
    return true;
}

constexpr auto release_members = std::to_array<json::Member<LauncherRelease>>({
    json::member<&LauncherRelease::version, json::decode_string>("version", Presence::required),
    json::member<&LauncherRelease::name, json::decode_string>("name", Presence::required),
    json::member<&LauncherRelease::size, json::decode_u64>("size", Presence::required),
    json::member<&LauncherRelease::sha256, json::decode_string>("sha256", Presence::required),
});

// Every member is required: a launcher is only ever replaced by a file whose
// size and digest the list names, and by a version it can compare.
Result<std::optional<LauncherRelease>> decode_release(const json::Value& v)
{
    auto release = json::decode_record<LauncherRelease>(v, release_members, LauncherRelease{});
    if (!release)
        return std::unexpected(std::move(release).error());
    if (!is_launcher_version(release->version))
        return fail("not a version of dotted numbers: " + release->version);
    if (!is_safe_patch_path(release->name))
        return fail("not a file in the manifest's folder: " + release->name);
    if (!is_hex_digest(release->sha256))
        return fail("not a SHA-256 digest: " + release->sha256);
    return release;
}

constexpr auto releases_members = std::to_array<json::Member<LauncherReleases>>({
    json::member<&LauncherReleases::windows, decode_release>("windows", Presence::optional),
    json::member<&LauncherReleases::linux_release, decode_release>("linux", Presence::optional),
});

Result<LauncherReleases> decode_releases(const json::Value& v)
{
    // Only the object form: the array form's order would tie each system to a place.
    if (!json::detail::as_object(v))
        return fail("expected an object of releases by system");
    return json::decode_record<LauncherReleases>(v, releases_members, LauncherReleases{});
}

constexpr auto full_copy_members = std::to_array<json::Member<FullCopy>>({
    json::member<&FullCopy::archive, json::decode_string>("archive", Presence::required),
    json::member<&FullCopy::seq, json::decode_u32>("seq", Presence::required),
    json::member<&FullCopy::name, json::decode_string>("name", Presence::required),
    json::member<&FullCopy::size, json::decode_u64>("size", Presence::required),
    json::member<&FullCopy::sha256, json::decode_string>("sha256", Presence::required),
});

// Every member is required: an archive is only ever replaced whole by a file
// whose size and digest the list names.
Result<std::vector<FullCopy>> decode_full_copies(const json::Value& v)
{
    auto copies = json::decode_record_array<FullCopy>(v, full_copy_members, FullCopy{});
    if (!copies)
        return copies;
    for (const FullCopy& copy : *copies) {
        if (!is_safe_archive_path(copy.archive))
            return fail("not an archive in the game folder: " + copy.archive);
        if (!is_safe_patch_path(copy.name))
            return fail("not a file in the manifest's folder: " + copy.name);
        if (!is_hex_digest(copy.sha256))
            return fail("not a SHA-256 digest: " + copy.sha256);
    }
    return copies;
}

constexpr auto manifest_members = std::to_array<json::Member<Manifest>>({
    json::member<&Manifest::base_grf, json::decode_string>("base_grf", Presence::optional),
    json::member<&Manifest::patches, decode_patches>("patches", Presence::required),
    json::member<&Manifest::mirrors, decode_mirrors>("mirrors", Presence::optional),
    json::member<&Manifest::launcher, decode_releases>("launcher", Presence::optional),
    json::member<&Manifest::full, decode_full_copies>("full", Presence::optional),
});

// The numbers of a version that passed is_launcher_version.
std::vector<std::uint32_t> version_numbers(std::string_view version)
{
    std::vector<std::uint32_t> numbers(1, 0);
    for (char c : version) {
        if (c == '.')
            numbers.push_back(0);
        else
            numbers.back() = numbers.back() * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return numbers;
}

constexpr auto state_members = std::to_array<json::Member<PatchState>>({
    json::member<&PatchState::applied_seq, json::decode_u32>("applied_seq", Presence::required),
});

constexpr auto archive_record_members = std::to_array<json::Member<ArchiveRecord>>({
    json::member<&ArchiveRecord::name, json::decode_string>("name", Presence::required),
    json::member<&ArchiveRecord::size, json::decode_u64>("size", Presence::required),
    json::member<&ArchiveRecord::sha256, json::decode_string>("sha256", Presence::required),
    json::member<&ArchiveRecord::seq, json::decode_u32>("seq", Presence::optional),
});

Result<std::vector<ArchiveRecord>> decode_archive_records(const json::Value& v)
{
    return json::decode_record_array<ArchiveRecord>(v, archive_record_members, ArchiveRecord{});
}

// The records are read apart from applied_seq, so that a broken records
// member costs the records only, never the number: a lost number would
// replay every patch.
struct StateArchives {
    std::vector<ArchiveRecord> archives;
};

constexpr auto state_archives_members = std::to_array<json::Member<StateArchives>>({
    json::member<&StateArchives::archives, decode_archive_records>("archives", Presence::optional),
});

// The object form only: the array form of the state is the number alone.
std::vector<ArchiveRecord> archive_records(const json::Value& state)
{
    if (!json::detail::as_object(state))
        return {};
    auto decoded = json::decode_record<StateArchives>(state, state_archives_members, StateArchives{});
    return decoded ? std::move(decoded->archives) : std::vector<ArchiveRecord>{};
}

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

const LauncherRelease* launcher_release_for(const Manifest& manifest, std::string_view platform)
{
    const std::optional<LauncherRelease>* release = nullptr;
    if (platform == "windows")
        release = &manifest.launcher.windows;
    else if (platform == "linux")
        release = &manifest.launcher.linux_release;
    return release && *release ? &**release : nullptr;
}

bool is_launcher_version(std::string_view version)
{
    std::size_t components = 1;
    std::size_t digits = 0;
    for (char c : version) {
        if (c == '.') {
            if (digits == 0 || ++components > 4)
                return false;
            digits = 0;
            continue;
        }
        if (c < '0' || c > '9' || ++digits > 9)
            return false;
    }
    return digits > 0;
}

std::strong_ordering compare_launcher_versions(std::string_view a, std::string_view b)
{
    auto left = version_numbers(a);
    auto right = version_numbers(b);
    auto length = std::max(left.size(), right.size());
    left.resize(length, 0);
    right.resize(length, 0);
    return left <=> right;
}

std::string launcher_releases_json(const LauncherReleases& releases)
{
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    auto put = [&root](const char* key, const std::optional<LauncherRelease>& release) {
        if (!release)
            return;
        nlohmann::ordered_json j;
        j["version"] = release->version;
        j["name"] = release->name;
        j["size"] = release->size;
        j["sha256"] = release->sha256;
        root[key] = std::move(j);
    };
    put("windows", releases.windows);
    put("linux", releases.linux_release);
    return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string full_copies_json(std::span<const FullCopy> copies)
{
    nlohmann::ordered_json root = nlohmann::ordered_json::array();
    for (const FullCopy& copy : copies) {
        nlohmann::ordered_json j;
        j["archive"] = copy.archive;
        j["seq"] = copy.seq;
        j["name"] = copy.name;
        j["size"] = copy.size;
        j["sha256"] = copy.sha256;
        root.push_back(std::move(j));
    }
    return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
    auto manifest = json::decode_record<Manifest>(*value, manifest_members, Manifest{});
    if (!manifest)
        return manifest;
    if (auto seqs = check_full_copy_seqs(*manifest); !seqs)
        return std::unexpected(std::move(seqs).error());
    return manifest;
}

Result<void> check_full_copy_seqs(const Manifest& manifest)
{
    // One pass over the patches, one over the copies: a list may hold tens of
    // thousands of each.
    std::uint32_t last_patch = 0;
    std::unordered_map<std::string, std::uint32_t> last_merge;  // by archive, ASCII lower case
    for (const PatchEntry& entry : manifest.patches) {
        last_patch = std::max(last_patch, entry.seq);
        if (install_kind(entry.kind) != InstallKind::merge)
            continue;
        std::uint32_t& last = last_merge[ascii_lower(entry.target.empty() ? manifest.base_grf : entry.target)];
        last = std::max(last, entry.seq);
    }
    for (const FullCopy& copy : manifest.full) {
        auto merged = last_merge.find(ascii_lower(copy.archive));
        const std::uint32_t bound = merged == last_merge.end() ? last_patch : merged->second;
        if (copy.seq > bound)
            return fail("full copy " + escape_controls(copy.name) + " of " + escape_controls(copy.archive)
                        + " claims seq " + std::to_string(copy.seq) + ", above the list's last patch into it ("
                        + std::to_string(bound) + ")");
    }
    return {};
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
    if (entry.result_size)
        j["result_size"] = *entry.result_size;
    // Invalid UTF-8 cannot come from the strict reader; replace rather than throw
    // for entries built elsewhere.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::uint32_t load_applied_seq(const std::filesystem::path& launcher_dir)
{
    return load_patch_state(launcher_dir).applied_seq;
}

PatchState load_patch_state(const std::filesystem::path& launcher_dir)
{
    // A pipe, a device or a folder under the name, or a file too large to be
    // a state, is no state: it reads as none, without waiting or growing.
    auto text = fileio::read_file(launcher_dir / state_file_name, state_file_size_limit);
    if (!text || !json::is_valid_utf8(*text))
        return {};
    auto value = json::parse(*text);
    if (!value)
        return {};
    auto state = json::decode_record<PatchState>(*value, state_members, PatchState{});
    if (!state)
        return {};
    state->archives = archive_records(*value);
    return std::move(*state);
}

std::string patch_state_text(std::uint32_t seq)
{
    return "{\n  \"applied_seq\": " + std::to_string(seq) + "\n}";
}

std::string patch_state_text(const PatchState& state)
{
    if (state.archives.empty())
        return patch_state_text(state.applied_seq);
    nlohmann::ordered_json root;
    root["applied_seq"] = state.applied_seq;
    nlohmann::ordered_json archives = nlohmann::ordered_json::array();
    for (const ArchiveRecord& record : state.archives) {
        nlohmann::ordered_json j;
        j["name"] = record.name;
        j["size"] = record.size;
        j["sha256"] = record.sha256;
        if (record.seq != 0)
            j["seq"] = record.seq;
        archives.push_back(std::move(j));
    }
    root["archives"] = std::move(archives);
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> save_patch_state(const std::filesystem::path& launcher_dir, const PatchState& state)
{
    return fileio::write_file_atomically(launcher_dir / state_file_name, patch_state_text(state));
}

void save_applied_seq(const std::filesystem::path& launcher_dir, std::uint32_t seq)
{
    PatchState state = load_patch_state(launcher_dir);
    state.applied_seq = seq;
    // A failed write is dropped on purpose: the next run offers the patch again.
    (void)save_patch_state(launcher_dir, state);
}

} // namespace morvane
