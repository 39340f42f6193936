#pragma once
// Events on their way from worker threads to the page. Workers push; the main
// thread takes the whole batch in one turn of its loop and hands it to the
// page in one script evaluation, which keeps the page responsive under
// thousands of progress events (one evaluation per event freezes it).

#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace morvane {

struct QueuedEvent {
    std::string event;
    std::string payload_json;
};

class EventQueue {
public:
    enum class Drain { already_scheduled, schedule_now };

    // Appends one event. Returns `schedule_now` for the first event after a
    // take_all(): the caller then schedules one drain on the main thread.
    [[nodiscard]] Drain push(std::string event, std::string payload_json);

    // Everything pushed so far, in push order; the queue is left empty.
    [[nodiscard]] std::vector<QueuedEvent> take_all();

private:
    std::mutex m_mutex;
    std::vector<QueuedEvent> m_events;
    bool m_drain_scheduled = false;
};

// The name of the page-side function the injected bridge defines for delivery.
inline constexpr std::string_view event_delivery_function = "__morvaneDeliver";

// A script that hands `events` to the page's listeners, in order:
//   __morvaneDeliver([["patch-progress",{...}],...]);
// Each payload must be JSON text.
[[nodiscard]] std::string event_delivery_script(std::span<const QueuedEvent> events);

} // namespace morvane
