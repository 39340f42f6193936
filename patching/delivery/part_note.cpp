#include "patching/delivery/part_note.hpp"

#include "patching/delivery/http.hpp"
#include "patching/json_strict.hpp"
#include "patching/platform/file_io.hpp"

#include <nlohmann/json.hpp>

#include <array>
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
constexpr std::uintmax_t meta_size_limit = 64 * 1024;

// The note's text, read only from a regular file of its own (never through
// a link) and only up to the limit.
std::optional<std::string> read_meta_text(const fs::path& path)
{
    auto file = fileio::File::open(path, fileio::Mode::read_own);
    if (!file)
        return std::nullopt;
    std::string text;
    std::array<std::byte, 4096> buffer;
    for (;;) {  // at most meta_size_limit / 4096 + 1 reads
        auto got = file->read_some(buffer);
        if (!got)
            return std::nullopt;
        if (*got == 0)
            return text;
        text.append(reinterpret_cast<const char*>(buffer.data()), *got);
        if (text.size() > meta_size_limit)
            return std::nullopt;
    }
}

} // namespace

// A note whose validator is not one that may be sent (a planted note can
// hold anything) is no note.
std::optional<PartMeta> load_part_meta(const fs::path& path)
{
    auto text = read_meta_text(path);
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
