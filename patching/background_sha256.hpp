#pragma once
// SHA-256 on a thread of its own, so that hashing a block overlaps with reading
// and writing the next one: a copy that hashes what it writes then runs at the
// speed of the slower of the two instead of their sum.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "patching/digest.hpp"

namespace morvane {

class BackgroundSha256 {
public:
    BackgroundSha256();
    // Stops the thread; a block being hashed is finished first, one not yet
    // started is dropped. The blocks' memory must outlive this object.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // Queues `bytes` to be hashed after everything queued before. Returns once
    // the previous block has been hashed, so its memory may then be reused;
    // `bytes` itself must stay untouched until the next update() or finish_hex().
    // A caller that alternates between two buffers therefore never waits for the
    // block it has just queued.
    void update(std::span<const std::byte> bytes);

    // Waits for the last block and returns the digest text. Call once.
    [[nodiscard]] std::string finish_hex();

private:
    void run();
    void wait_idle(std::unique_lock<std::mutex>& lock);

    Sha256 m_sha;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::span<const std::byte> m_job;
    bool m_has_job = false;
    bool m_busy = false;
    bool m_stop = false;
    // Without a thread (the system refused one) blocks are hashed in update().
    std::thread m_thread;
};

} // namespace morvane
