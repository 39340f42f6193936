#pragma once
// The update run: apply every pending patch in ascending seq, recording each.

#include "patching/progress.hpp"
#include "patching/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace morvane {

// Where a run reads and writes. The host builds it from launcher.json, loaded
// afresh for every run.
struct UpdatePaths {
    std::string manifest_url;
    std::filesystem::path game_dir;      // root of every file the run writes
    std::filesystem::path launcher_dir;  // holds the patch state file
};

// Fetches the manifest, applies the pending patches one at a time and emits
// the progress events; on success the last event is "done". Error: the first
// failure's line.
[[nodiscard]] Result<void> apply_updates(const UpdatePaths& paths, const ProgressSink& sink);

// True when a relative path from the manifest stays inside the game folder: no
// leading drive letter and colon, no leading "\" or "/", no ".." component.
[[nodiscard]] bool is_safe_patch_path(std::string_view path);

} // namespace morvane
