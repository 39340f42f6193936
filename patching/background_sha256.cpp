/*
 * Hashes blocks in the order they are handed over, on a worker thread if one could be started and
 * otherwise inside update(). The mutex guards the queue and both flags; one condition variable
 * serves both sides, the worker waiting for work and the caller for room or for the end.
 */
#include "patching/background_sha256.hpp"

#include <cassert>
#include <system_error>

namespace morvane {

BackgroundSha256::BackgroundSha256(std::size_t depth) : m_depth(depth)
{
    assert(depth >= 1);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to spare: hash on the caller's thread instead.
    }
}

BackgroundSha256::~BackgroundSha256()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void BackgroundSha256::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_jobs.empty() || m_stop; });
        if (m_stop)
            return;
        auto job = m_jobs.front();
        m_jobs.pop_front();
        m_busy = true;
        // Hashing runs unlocked so that update() can queue meanwhile. m_busy keeps the popped
        // block counted as outstanding, so finish_hex() cannot touch m_sha before the worker is
        // done with it.
        lock.unlock();
        m_sha.update(job);
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}

void BackgroundSha256::update(std::span<const std::byte> bytes)
{
    if (!m_thread.joinable()) {
        m_sha.update(bytes);
        return;
    }
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return outstanding() < m_depth; });
        m_jobs.push_back(bytes);
    }
    m_changed.notify_all();
}

std::string BackgroundSha256::finish_hex()
{
    if (m_thread.joinable()) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return outstanding() == 0; });
    }
    return m_sha.finish_hex();
}

} // namespace morvane
