/*
 * Reads, edits and rewrites the numbered archive list in the [Data] section of data.ini. Reading
 * goes through a UTF-8 check, a split into lines and a white-space trim to a vector of names in
 * file order; the keys before "=" are dropped, and writing numbers the names afresh from 1. Both
 * editing functions read the list, change the vector and write the whole file back, so other
 * sections and lines without a name do not survive an edit. Names are matched without regard to
 * ASCII case.
 */
#include "patching/archive_list.hpp"

#include "patching/digest.hpp"
#include "patching/game_path.hpp"
#include "patching/json_strict.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <cstdint>

namespace morvane {
namespace {

// The code points with the Unicode White_Space property. U+FEFF, the
// byte-order mark, is not one of them.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The length of the UTF-8 sequence that starts with `lead` (the text is valid).
std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead < 0xE0)
        return 2;
    return lead < 0xF0 ? 3 : 4;
}

char32_t decode_at(std::string_view text, std::size_t at, std::size_t length)
{
    // Indexed by sequence length, each mask strips the length marker from the lead byte; entry 0
    // only fills the place. U+3000 is E3 80 80: E3 & 0F gives 3, and the two continuation bytes
    // shift it to C0, then to 3000.
    static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(text[at]) & lead_mask[length];
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return c;
}

} // namespace

// The text must be valid UTF-8, since decode_at reads a whole sequence without checking the end.
// The result is a view into the caller's text, empty when everything is white space.
std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = sequence_length(static_cast<unsigned char>(text[begin]));
        if (!is_unicode_space(decode_at(text, begin, n)))
            break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes to the lead byte, so a character goes whole or stays
        // whole: for a trailing U+00A0 (C2 A0), start moves from A0 to C2 and both bytes are cut.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!is_unicode_space(decode_at(text, start, end - start)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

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
        // Only the first "=" splits, so a name may hold one: "1=a=b.grf" gives "a=b.grf".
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

} // namespace

std::vector<std::string> read_archive_list(const std::filesystem::path& data_ini)
{
    auto text = fileio::read_file(data_ini);
    // The check comes before parsing because the trim relies on valid UTF-8. A failed read gives
    // the same empty vector as a list without entries.
    if (!text || !json::is_valid_utf8(*text))
        return {};
    return parse_archive_list(*text);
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
    auto names = read_archive_list(path);
    if (names.empty())
        names = {base_grf, "resources2021.grf", "data.grf", "rdata.grf"};
    // Removing before inserting keeps the name unique: "b.grf" put into {a.grf, B.grf} gives
    // {b.grf, a.grf}, in the caller's spelling.
    remove_equal(names, name);
    names.insert(names.begin(), name);
    return write_archive_list(path, names);
}

Result<void> drop_archives(const std::filesystem::path& game_dir, const std::vector<std::string>& names)
{
    auto path = game_path(game_dir, data_ini_name);
    auto list = read_archive_list(path);
    // With no entries the file is left as it is, and not created.
    if (list.empty())
        return {};
    for (const auto& name : names)
        remove_equal(list, name);
    return write_archive_list(path, list);
}

} // namespace morvane
