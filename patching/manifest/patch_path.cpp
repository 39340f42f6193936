#include "patching/manifest/patch_path.hpp"

#include "patching/manifest/own_files.hpp"
#include "patching/plain_text.hpp"

#include <algorithm>
#include <string>

namespace morvane {
namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// The components of a path, split at both separators, empty ones included.
template <class Visit>
bool all_components(std::string_view path, Visit visit)
{
    for (;;) {
        std::size_t end = path.find_first_of("/\\");
        if (!visit(path.substr(0, end)))
            return false;
        if (end == std::string_view::npos)
            return true;
        path.remove_prefix(end + 1);
    }
}

// A name as Windows compares it, lower-cased: Windows compares upper-case
// forms, and besides the ASCII letters two characters have an ASCII upper
// case, the dotless "ı" (I) and the long "ſ" (S). So on NTFS "data.ını" is
// data.ini and "morvane_patch.jſon" is the patch state.
std::string windows_fold(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::string_view pair = name.substr(i, 2);
        if (pair == "\xC4\xB1" || pair == "\xC5\xBF") {
            out += pair == "\xC4\xB1" ? 'i' : 's';
            ++i;
            continue;
        }
        char c = name[i];
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Windows opens a device for these names, with any extension ("COM1.txt",
// "nul.tar.gz") and in every folder.
bool is_device_name(std::string_view component)
{
    std::string stem = windows_fold(component.substr(0, component.find('.')));
    while (stem.ends_with(' '))
        stem.pop_back();
    static constexpr std::string_view bare[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    if (std::ranges::find(bare, stem) != std::end(bare))
        return true;
    if (!stem.starts_with("com") && !stem.starts_with("lpt"))
        return false;
    std::string_view number = std::string_view(stem).substr(3);
    if (number.size() == 1)
        return number[0] >= '0' && number[0] <= '9';
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::size_t characters(std::string_view text)
{
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An 8.3 name with a "~" is how Windows spells a long name briefly
// ("MORVAN~1.GRF" for morvanero_main.grf; Wine makes its own, "MORVA~AB.GRF").
// Which long name it reaches depends on the player's disk, so a patch may not
// use one. A long name with a "~" ("old~backup.grf") is no short name, nor
// is one with a character that short names never hold (space + , ; = [ ]).
bool is_short_name_form(std::string_view component)
{
    if (component.find('~') == std::string_view::npos || component.find_first_of(" +,;=[]") != std::string_view::npos)
        return false;
    std::size_t dot = component.find('.');
    std::string_view base = component.substr(0, dot);
    std::string_view extension = dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
    return extension.find('.') == std::string_view::npos && characters(base) <= 8 && characters(extension) <= 3;
}

// The files the launcher writes for itself: its settings (which it never
// writes, and which say where the game folder is), the patch state, and the
// temporary files beside data.ini and the state, of a download (with the note
// that lets a broken download continue) and of a merge, and the undo journal
// of a merge written in place.
bool is_launcher_file(std::string_view component)
{
    const std::string name = windows_fold(component);
    const std::string data_ini(data_ini_name);
    const std::string state(state_file_name);
    const std::string own[] = {"launcher.json", state, data_ini + ".tmp", "launcher.json.tmp", state + ".tmp",
                               std::string(merge_journal_name)};
    if (std::ranges::find(own, name) != std::end(own))
        return true;
    return name.ends_with(".part") || name.ends_with(".part.meta") || name.ends_with(".merged");
}

bool is_safe_component(std::string_view component)
{
    if (component.empty() || component == ".")
        return true;
    if (component == ".." || component.ends_with('.') || component.ends_with(' '))
        return false;
    return !is_device_name(component) && !is_short_name_form(component) && !is_launcher_file(component);
}

// The last component that is neither empty nor ".", or "" when there is none.
std::string_view file_name(std::string_view path)
{
    std::string_view last;
    (void)all_components(path, [&](std::string_view c) {
        if (!c.empty() && c != ".")
            last = c;
        return true;
    });
    return last;
}

} // namespace

bool is_safe_patch_path(std::string_view path)
{
    if (!is_one_line_text(path) || trim_white_space(path).size() != path.size())
        return false;
    if (path.empty() || is_separator(path.front()))
        return false;
    if (path.find_first_of(":<>\"|?*") != std::string_view::npos)
        return false;
    std::string_view last;
    if (!all_components(path, [&](std::string_view c) {
            last = c;
            return is_safe_component(c);
        }))
        return false;
    return !last.empty() && last != ".";
}

bool is_archive_list_path(std::string_view path)
{
    std::size_t named = 0;
    (void)all_components(path, [&](std::string_view c) {
        named += !c.empty() && c != ".";
        return true;
    });
    return named == 1 && windows_fold(file_name(path)) == data_ini_name;
}

bool is_safe_archive_path(std::string_view path)
{
    return is_safe_patch_path(path) && !is_archive_list_path(path);
}

} // namespace morvane
