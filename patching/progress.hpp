#pragma once
// The progress record of an update run and the sink it is emitted through.

#include <cstdint>
#include <functional>
#include <string>

namespace morvane {

struct PatchProgress {
    std::string phase;  // "download", "verify", "applied" or "done"
    std::string name;
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    double file_pct = 0;
    std::string message;
    // For a terminal's bar, never sent to the page: the bytes of the patch
    // shown as done and its total (0 when the total is not known).
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
};

// Receives every event of a run, in order, on the run's own thread. Delivery
// failures are the sink's business: the run never waits on them.
using ProgressSink = std::function<void(const PatchProgress&)>;

// Compact JSON with the six members in order; `file_pct` as the shortest
// decimal that reads back as the same double, `null` when it is not finite.
[[nodiscard]] std::string patch_progress_json(const PatchProgress& progress);

} // namespace morvane
