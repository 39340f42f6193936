#include "patching/manifest/game_path.hpp"

#include "patching/digest.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace morvane {
namespace {

namespace fs = std::filesystem;

std::string utf8_name(const fs::path& path)
{
    auto text = path.filename().u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// The spelling under which `name` exists in `folder`, or nothing.
std::optional<std::string> existing_spelling(const fs::path& folder, const std::string& name)
{
    std::error_code ec;
    // A dangling symbolic link exists too: it is what the name refers to.
    auto type = fs::symlink_status(folder / fileio::path_from_utf8(name), ec).type();
    if (!ec && type != fs::file_type::not_found && type != fs::file_type::none)
        return name;
    std::optional<std::string> found;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string candidate = utf8_name(it->path());
        if (ascii_iequals(candidate, name) && (!found || candidate < *found))
            found = std::move(candidate);
    }
    return found;
}

// True when `path` is `folder` or lies below it; both as real_path gives them.
bool lies_within(const fs::path& path, const fs::path& folder)
{
    auto [left, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return left == folder.end();
}

} // namespace

fs::path game_path(const fs::path& game_dir, std::string_view relative)
{
    fs::path path = game_dir;
    // Below a component that does not exist, nothing can exist either.
    bool on_disk = true;
    while (!relative.empty()) {
        std::size_t end = relative.find_first_of("/\\");
        std::string name(relative.substr(0, end));
        relative.remove_prefix(end == std::string_view::npos ? relative.size() : end + 1);
        if (name.empty() || name == ".")
            continue;
        if (on_disk) {
            auto found = existing_spelling(path, name);
            on_disk = found.has_value();
            if (found)
                name = std::move(*found);
        }
        path /= fileio::path_from_utf8(name);
    }
    return path;
}

bool folder_stays_in_game_folder(const fs::path& game_dir, const fs::path& path)
{
    auto game = fileio::real_path(game_dir);
    auto folder = fileio::real_path(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    if (!game || !folder)
        return false;
    // Component by component: "/games/mor" is not inside "/games/morvane".
    auto [in_game, in_folder] = std::mismatch(game->begin(), game->end(), folder->begin(), folder->end());
    return in_game == game->end();
}

Result<void> check_folders_inside(const fs::path& game_dir, const fs::path& target)
{
    // A game folder that is not there yet has no folder in it to follow.
    if (fileio::kind_of(game_dir) == fileio::Kind::missing)
        return {};
    auto root = fileio::real_path(game_dir);
    if (!root)
        return std::unexpected(std::move(root).error());
    // "game/" as "game", so that the target's folders are named from it.
    fs::path folder = game_dir.has_filename() ? game_dir : game_dir.parent_path();
    fs::path shown;
    for (const fs::path& name : target.parent_path().lexically_relative(folder)) {
        if (name.empty() || name == ".")
            continue;
        folder /= name;
        shown /= name;
        // Below a folder that is missing, nothing exists to follow.
        if (fileio::kind_of(folder) == fileio::Kind::missing)
            return {};
        auto real = fileio::real_path(folder);
        if (!real)
            return std::unexpected(std::move(real).error());
        if (!lies_within(*real, *root)) {
            auto text = shown.generic_u8string();
            return fail("the folder " + std::string(text.begin(), text.end())
                        + " is a link that leads outside the game folder.");
        }
    }
    return {};
}

} // namespace morvane
