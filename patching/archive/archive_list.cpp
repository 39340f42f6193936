#include "patching/archive/archive_list.hpp"

#include "patching/digest.hpp"
#include "patching/json_strict.hpp"
#include "patching/plain_text.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <cstdint>

namespace morvane {
namespace {

// Splits at LF; a CR right before the LF goes with it. A final LF starts no
// further line.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos)
            break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::vector<std::string> parse_archive_list(std::string_view text)
{
    std::vector<std::string> names;
    bool in_data = false;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim_white_space(raw);
        if (line.starts_with('[')) {
            in_data = ascii_iequals(line, "[Data]");
            continue;
        }
        std::size_t eq = line.find('=');
        if (!in_data || eq == std::string_view::npos)
            continue;
        std::string_view value = trim_white_space(line.substr(eq + 1));
        if (!value.empty())
            names.emplace_back(value);
    }
    return names;
}

void remove_equal(std::vector<std::string>& names, std::string_view name)
{
    std::erase_if(names, [&](const std::string& entry) { return ascii_iequals(entry, name); });
}

// The list, or why the file was not read. A link is followed (the player's
// set-up), but only a regular file up to the size limit is read: a pipe
// would hold the read for ever, and a link to a device fill the memory.
Result<std::vector<std::string>> load_archive_list(const std::filesystem::path& data_ini)
{
    auto text = fileio::read_file(data_ini, data_ini_size_limit);
    if (!text)
        return std::unexpected(std::move(text).error());
    if (!json::is_valid_utf8(*text))
        return std::vector<std::string>{};
    return parse_archive_list(*text);
}

// True for the refusals of a file that is not a list the launcher may
// replace: not a regular file, or too large to be a list.
bool not_replaceable(const std::string& error)
{
    return error == fileio::not_a_regular_file || error == fileio::larger_than(data_ini_size_limit);
}

} // namespace

std::vector<std::string> read_archive_list(const std::filesystem::path& data_ini)
{
    auto names = load_archive_list(data_ini);
    return names ? std::move(*names) : std::vector<std::string>{};
}

std::string archive_list_text(const std::vector<std::string>& names)
{
    std::string text = "[Data]\r\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += std::to_string(i + 1) + "=" + names[i] + "\r\n";
    return text;
}

Result<void> write_archive_list(const std::filesystem::path& data_ini, const std::vector<std::string>& names)
{
    auto written = fileio::write_file_atomically(data_ini, archive_list_text(names));
    if (!written)
        return fail("Couldn't update data.ini: " + std::move(written).error());
    return {};
}

Result<void> put_archive_first(const std::filesystem::path& game_dir, const std::string& name,
                               const std::string& base_grf)
{
    auto path = game_path(game_dir, data_ini_name);
    auto loaded = load_archive_list(path);
    // Replaced by the default list only when it held none: a file that could
    // not be read for what it is stays as it is.
    if (!loaded && not_replaceable(loaded.error()))
        return fail("Couldn't update data.ini: " + std::move(loaded).error());
    auto names = loaded ? std::move(*loaded) : std::vector<std::string>{};
    if (names.empty())
        names = {base_grf, "resources2021.grf", "data.grf", "rdata.grf"};
    remove_equal(names, name);
    names.insert(names.begin(), name);
    return write_archive_list(path, names);
}

Result<void> drop_archives(const std::filesystem::path& game_dir, const std::vector<std::string>& names)
{
    auto path = game_path(game_dir, data_ini_name);
    auto list = read_archive_list(path);
    if (list.empty())
        return {};
    for (const auto& name : names)
        remove_equal(list, name);
    return write_archive_list(path, list);
}

} // namespace morvane
