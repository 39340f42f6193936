#include "host/event_queue.hpp"

#include <nlohmann/json.hpp>

namespace morvane {

EventQueue::Drain EventQueue::push(std::string event, std::string payload_json)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back({std::move(event), std::move(payload_json)});
    if (m_drain_scheduled)
        return Drain::already_scheduled;
    m_drain_scheduled = true;
    return Drain::schedule_now;
}

std::vector<QueuedEvent> EventQueue::take_all()
{
    std::lock_guard lock(m_mutex);
    m_drain_scheduled = false;
    return std::exchange(m_events, {});
}

std::string event_delivery_script(std::span<const QueuedEvent> events)
{
    std::string script(event_delivery_function);
    script += "([";
    for (const auto& queued : events) {
        if (&queued != &events.front())
            script += ',';
        script += '[';
        script += nlohmann::json(queued.event).dump();
        script += ',';
        // JSON text is a JavaScript expression (since ES2019 even with U+2028
        // and U+2029 inside strings), so the payload goes in as it stands.
        script += queued.payload_json;
        script += ']';
    }
    script += "]);";
    return script;
}

} // namespace morvane
