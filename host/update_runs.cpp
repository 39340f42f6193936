#include "host/update_runs.hpp"

namespace morvane {
namespace {

constexpr std::size_t answers_kept = 4;

} // namespace

std::uint64_t UpdateRuns::begin()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_in_flight.has_value(); });
    m_in_flight = InFlight{++m_started, {}};
    return m_started;
}

void UpdateRuns::progress(std::uint64_t run, std::string payload_json)
{
    std::lock_guard lock(m_mutex);
    if (m_in_flight && m_in_flight->run == run)
        m_in_flight->last_progress_json = std::move(payload_json);
}

void UpdateRuns::end(std::uint64_t run, Result<std::string> answer)
{
    {
        std::lock_guard lock(m_mutex);
        m_answers.insert_or_assign(run, std::move(answer));
        while (m_answers.size() > answers_kept)
            m_answers.erase(m_answers.begin());
        if (m_in_flight && m_in_flight->run == run)
            m_in_flight.reset();
    }
    m_changed.notify_all();
}

std::optional<UpdateRuns::InFlight> UpdateRuns::in_flight()
{
    std::lock_guard lock(m_mutex);
    return m_in_flight;
}

Result<std::string> UpdateRuns::join()
{
    std::unique_lock lock(m_mutex);
    auto awaited = m_in_flight ? m_in_flight->run : m_started;
    if (awaited == 0)
        return fail("No update run to join");
    m_changed.wait(lock, [&] {
        return !m_answers.empty() && (m_answers.contains(awaited) || m_answers.begin()->first > awaited);
    });
    auto answer = m_answers.find(awaited);
    if (answer == m_answers.end())
        return fail("No update run to join");
    return answer->second;
}

} // namespace morvane
