#pragma once
// The update run in flight and how the last one ended. One run at a time: a
// second apply_updates waits for the first. A page that is loaded while a run
// goes on (its web process died and the shell brought it back) learns of the
// run from its update check and joins it, waiting for that run's own answer
// instead of asking for a run of its own.

#include "patching/result.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace morvane {

class UpdateRuns {
public:
    struct InFlight {
        std::uint64_t run = 0;
        std::string last_progress_json;  // the run's last patch-progress payload; empty before the first
    };

    // Waits until no run is in flight, then marks a new one as started and
    // returns its number (counting from 1).
    [[nodiscard]] std::uint64_t begin();
    // Keeps the run's latest progress payload for pages that join it.
    void progress(std::uint64_t run, std::string payload_json);
    // Marks the run as ended with its answer (the JSON text of its result or
    // its error line) and wakes everyone waiting for it.
    void end(std::uint64_t run, Result<std::string> answer);

    [[nodiscard]] std::optional<InFlight> in_flight();

    // Waits for the run in flight to end and returns its answer; with none in
    // flight, the answer of the last run that ended. Error when no run ever
    // ran: "No update run to join".
    [[nodiscard]] Result<std::string> join();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<InFlight> m_in_flight;
    std::uint64_t m_started = 0;
    // The answers of the last few runs, by number: a joiner woken late still
    // finds the answer of the run it waited for.
    std::map<std::uint64_t, Result<std::string>> m_answers;
};

} // namespace morvane
