#include "patching/delivery/part_note.hpp"

#include "patching/delivery/http.hpp"
#include "patching/json_strict.hpp"
#include "patching/platform/file_io.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>

namespace morvane {
namespace {

namespace fs = std::filesystem;

constexpr auto meta_members = std::to_array<json::Member<PartMeta>>({
    json::member<&PartMeta::url, json::decode_string>("url", json::Presence::required),
    json::member<&PartMeta::validator, json::decode_string>("validator", json::Presence::required),
    json::member<&PartMeta::sha256, json::decode_string>("sha256", json::Presence::required),
    json::member<&PartMeta::size, json::decode_u64>("size", json::Presence::required),
});

// A meta file is a line of JSON; anything much bigger is not one of ours.
constexpr std::uint64_t meta_size_limit = 64 * 1024;

} // namespace

// A note whose validator is not one that may be sent (a planted note can
// hold anything) is no note.
std::optional<PartMeta> load_part_meta(const fs::path& path)
{
    // Read only from a regular file of its own, never through a link, and
    // only up to the limit.
    auto text = fileio::read_file(path, meta_size_limit, fileio::Mode::read_own);
    if (!text || !json::is_valid_utf8(*text))
        return std::nullopt;
    auto value = json::parse(*text);
    if (!value)
        return std::nullopt;
    auto meta = json::decode_record<PartMeta>(*value, meta_members, PartMeta{});
    if (!meta || !http::is_validator(meta->validator))
        return std::nullopt;
    return std::move(*meta);
}

// Written directly: a torn write reads as malformed and means starting over.
void save_part_meta(const fs::path& path, const PartMeta& meta)
{
    nlohmann::ordered_json j;
    j["url"] = meta.url;
    j["validator"] = meta.validator;
    j["sha256"] = meta.sha256;
    j["size"] = meta.size;
    std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    auto file = fileio::File::open(path, fileio::Mode::write_truncate);
    if (!file || !file->write_all(std::as_bytes(std::span(text.data(), text.size()))) || !file->close())
        fileio::remove_file(path);
}

} // namespace morvane
