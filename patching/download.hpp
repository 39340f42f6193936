#pragma once
// Downloading one patch into its temporary file, hashed on the way in.

#include "patching/manifest.hpp"
#include "patching/progress.hpp"
#include "patching/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace morvane {

// libcurl hands its write callback at most 16 KiB at a time, whatever its
// buffer size; the body is gathered into blocks of this size, and each block
// is hashed, written and reported as one piece. Tens of thousands of progress
// events a second would swamp the page.
inline constexpr std::size_t download_block_size = 512 * 1024;

// On a slow link a block takes long to fill: an event also follows new bytes
// once this much time has passed since the last one.
inline constexpr std::chrono::milliseconds download_progress_interval{250};

// The time source of the progress events; empty means the steady clock. Tests
// pass their own.
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// The temporary file a patch is downloaded into: `name` + ".part" in the game
// folder, the folders of `name` found as game_path finds them.
[[nodiscard]] std::filesystem::path download_part_path(const std::filesystem::path& game_dir,
                                                       const std::string& name);

// GETs patch_url(base_url, entry.name) into the temporary file and checks its
// SHA-256 against entry.sha256 (not checked when empty). Emits "download" at
// 0 % before the request, once per block written, and between blocks when
// new bytes have arrived download_progress_interval or more after the last
// event (not when they complete the body as far as its declared length or
// entry.size tell: its last block's event follows at once). file_pct = bytes so far / total × 100, total being
// the declared length, else entry.size, else 1; bytes so far are those
// written at a block's event, those received at the others, and never fewer
// than an earlier event showed. A fast 1 GiB download thus sends 2,049 events.
// The file is created (or truncated) only once a 2xx head has arrived. On
// success it is complete and closed, and the caller owns it. Error lines:
//   "Download failed for " NAME ": " ERROR       no response; no file
//   "Download failed for " NAME " (" STATUS ")"  non-2xx status; no file
//   "Can't write to the game folder: " ERROR      the file cannot be created
//   "Disk write failed: " ERROR                   file left, partial
//   "Connection dropped: " ERROR                  the body broke; file left, partial
//   NAME " failed its integrity check — download was corrupt, nothing was applied."
//                                                 digest mismatch; file deleted
[[nodiscard]] Result<std::filesystem::path> download_patch(const PatchEntry& entry, std::uint64_t index,
                                                           std::uint64_t count, const std::string& base_url,
                                                           const std::filesystem::path& game_dir,
                                                           const ProgressSink& sink,
                                                           std::size_t block_size = download_block_size,
                                                           const ProgressClock& clock = {});

} // namespace morvane
