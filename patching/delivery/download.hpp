#pragma once
// Downloading one patch into its temporary file, hashed on the way in.

#include "patching/delivery/http.hpp"
#include "patching/delivery/retry_policy.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/progress.hpp"
#include "patching/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// What a download keeps beside `name` + ".part" to continue it later: the
// part file's name + ".meta", a small JSON object with the address the bytes
// came from, the server's validator (ETag, else Last-Modified), the entry's
// sha256 and the file's length on the server. It exists only while a part can
// be continued; a missing, unreadable or malformed one means starting over.
[[nodiscard]] std::filesystem::path download_meta_path(const std::filesystem::path& part);

struct DownloadSettings {
    std::size_t block_size = download_block_size;
    ProgressClock clock;
    RetryPolicy retry;
    Sleep sleep;
    // The run's client, so that patches from one host share a connection;
    // null: a client of this download's own.
    http::Client* client = nullptr;
    // The stall rule of each request (http.hpp); tests set small values.
    std::uint64_t min_rate = http::stall_rate;
    std::chrono::milliseconds stall_window = http::stall_window;
};

// A patch entry without a size (0) may have at most this many bytes: the
// largest archive a client is expected to hold, with room to spare.
inline constexpr std::uint64_t unsized_patch_limit = std::uint64_t{16} << 30;

// The most bytes a download of `entry` may write: its size, or
// unsized_patch_limit when it has none.
[[nodiscard]] std::uint64_t patch_size_limit(const PatchEntry& entry);

// download_patch below, from several sources, continuing a kept part and
// retrying what may pass:
// - A part left by an earlier attempt (this run or another) whose .meta
//   matches the entry is continued with "Range: bytes=N-" and If-Range; a
//   206 for exactly that range continues it (its bytes hashed first), a 200
//   starts over, and a 416, a 206 for another range or a changed validator
//   start over with a plain request. A continued file that fails its digest
//   is fetched once more whole before the source counts as failed.
// - A transient failure (transport, 408, 429, 5xx) is retried on the same
//   source by `retry`, waiting with `sleep`; a source is given up after
//   `retry.attempts_without_progress` attempts in a row that did not make
//   the part longer than it ever was, or at once on any other HTTP failure
//   or a digest mismatch.
// - A stall (http.hpp: under `min_rate` bytes a second for `stall_window`)
//   is retried like a transient failure, but counts as progress only when
//   the attempt made the part longer by at least a window's worth
//   (min_rate × window), and its window is counted in the run's wait budget
//   (`sources.waited`); a stall once the budget is spent ends the download
//   with its line, without asking the remaining sources.
// - The sources are tried from `preferred` on, then the others in order;
//   each move is announced by a "download" event whose message says so, as
//   is each retry. When all have failed, the line is the first source's.
// - Never more than patch_size_limit(entry) bytes reach the part: a declared
//   length, range or file size past it is refused at the head, and a body
//   that runs past it is cut there and its part dropped; either fails the
//   source with "Download failed for " NAME ": the server announces N bytes,
//   more than the LIMIT bytes the patch list gives" (or "... sent more than
//   ..."). A source gets at most `retry.attempts_per_source` attempts for one
//   patch, and the run's waits stay within `retry.wait_budget`.
// - A part or a note that is not a regular file (a link, a folder, a pipe)
//   is removed, the link itself and never its target, and the download
//   starts over; the part and the note are never opened through a link. A
//   note whose validator is not http::is_validator is ignored.
// - When the listed size, less what a kept part holds, is more than the
//   drive has free (check_free_space), nothing is asked for and the line is
//   "Not enough free space on the game's drive: the update needs " NEED ", "
//   FREE " is free."
// - A folder of the part that is a link leading outside the game folder
//   (check_folders_inside) ends it before anything is asked or written:
//   "Can't write to the game folder: the folder " FOLDER " is a link that
//   leads outside the game folder."
// Disk failures and the file that cannot be created end it at once. Each
// "download" event carries the bytes shown and the total. Addresses in the
// lines are shown without their user name and password.
[[nodiscard]] Result<std::filesystem::path> download_patch(const PatchEntry& entry, std::uint64_t index,
                                                           std::uint64_t count, PatchSources& sources,
                                                           const std::filesystem::path& game_dir,
                                                           const ProgressSink& sink,
                                                           const DownloadSettings& settings);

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
