#pragma once
// The plan of an update run: the pending list turned into steps, each carried
// out by a small executor of its own kind (update_steps.hpp). The plan is
// decided before anything is downloaded; the executors never decide what
// comes next.

#include "patching/manifest/manifest.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

enum class StepKind {
    download,         // fetch and verify one patch into its temporary file
    install_overlay,  // rename an archive into place, put it first in data.ini
    install_file,     // rename a file into place
    merge,            // one delta merged into its archive
    merge_run,        // consecutive deltas into one archive, composed and written once
    full_copy,        // a full copy of the archive renamed over it, before its first merge
    covered_merge,    // a merge the full copy installed for its archive already holds
};

struct PlanStep {
    StepKind kind = StepKind::download;
    std::vector<std::size_t> entries;  // indexes into the pending list, ascending
    std::string grf;                   // merges: the archive, as the manifest names it
    bool operator==(const PlanStep&) const = default;
};

using UpdatePlan = std::vector<PlanStep>;

// A run of merges holds at most this many deltas; a longer one is cut into
// runs of this size. It bounds the files a composed write keeps open.
inline constexpr std::size_t max_merge_run = 64;

// Each entry is downloaded, then installed by its kind. Consecutive merge
// entries into the same archive (the same name, safe, and with safe remove
// lists) form one merge_run once all of them are downloaded; a lone one, or
// one whose names would be refused, is a merge of its own, which refuses it.
// `copies` are the full copies the run takes instead of deltas
// (cheaper_full_copies, at most one per archive): a full_copy step comes
// before the first merge into its archive, and each merge into it up to the
// copy's seq is a covered_merge, downloaded never.
[[nodiscard]] UpdatePlan plan_updates(std::span<const PatchEntry> pending, std::string_view base_grf,
                                      std::span<const FullCopy> copies = {});

// One line per step ("download 0", "merge_run 1,2,3 main.grf"), for tests and logs.
[[nodiscard]] std::string describe(const UpdatePlan& plan);

} // namespace morvane
