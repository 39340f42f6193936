#pragma once
// SHA-256 on a thread of its own, so that hashing a block overlaps with reading
// and writing the next ones: a copy that hashes what it writes then runs at the
// speed of the slower of the two instead of their sum.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "patching/digest.hpp"

namespace morvane {

class BackgroundSha256 {
public:
    // `depth`: how many blocks may be queued or in hashing when update()
    // returns. A caller that cycles through depth + 1 buffers may refill the
    // oldest one as soon as update() returns; with more than one block queued,
    // the hashing thread never waits for the next one to be handed over.
    explicit BackgroundSha256(std::size_t depth = 1);
    // Stops the thread; a block being hashed is finished first, the ones not
    // yet started are dropped. The blocks' memory must outlive this object.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // Queues `bytes` to be hashed after everything queued before, once fewer
    // than `depth` blocks are outstanding. `bytes` must stay untouched until
    // `depth` more update() calls, or finish_hex(), have returned.
    void update(std::span<const std::byte> bytes);

    // Waits for the last block and returns the digest text. Call once.
    [[nodiscard]] std::string finish_hex();

private:
    void run();
    [[nodiscard]] std::size_t outstanding() const { return m_jobs.size() + (m_busy ? 1 : 0); }

    Sha256 m_sha;
    std::size_t m_depth;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::span<const std::byte>> m_jobs;
    bool m_busy = false;
    bool m_stop = false;
    // Without a thread (the system refused one) blocks are hashed in update().
    std::thread m_thread;
};

} // namespace morvane
