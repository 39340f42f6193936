// Events from worker threads reach the page in emission order, in batches.

#include "host/event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morvane {
namespace {

TEST(EventQueue, AsksForOneDrainPerBatch)
{
    EventQueue queue;
    EXPECT_EQ(queue.push("e", "1"), EventQueue::Drain::schedule_now);
    EXPECT_EQ(queue.push("e", "2"), EventQueue::Drain::already_scheduled);
    EXPECT_EQ(queue.take_all().size(), 2u);
    EXPECT_TRUE(queue.take_all().empty());
    EXPECT_EQ(queue.push("e", "3"), EventQueue::Drain::schedule_now);
}

TEST(EventQueue, KeepsEachWorkersOrderAndLosesNothingWhileDraining)
{
    EventQueue queue;
    constexpr int workers = 4;
    constexpr int per_worker = 5000;
    std::atomic<int> drains_asked{0};
    std::atomic<int> running{workers};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_worker; ++i) {
                if (queue.push(std::to_string(w), std::to_string(i)) == EventQueue::Drain::schedule_now)
                    ++drains_asked;
            }
            --running;
        });
    }
    // The main thread drains while the workers push, as the idle callback does.
    std::vector<int> next(workers, 0);
    int drains = 0;
    auto drain = [&] {
        auto batch = queue.take_all();
        drains += batch.empty() ? 0 : 1;
        for (const auto& e : batch) {
            int w = std::stoi(e.event);
            ASSERT_EQ(std::stoi(e.payload_json), next[w]) << "worker " << w;
            ++next[w];
        }
    };
    while (running > 0)
        drain();
    for (auto& t : threads)
        t.join();
    drain();
    for (int w = 0; w < workers; ++w)
        EXPECT_EQ(next[w], per_worker);
    // Every batch was announced by exactly one push, so no event waits for a
    // drain that was never scheduled.
    EXPECT_EQ(drains_asked.load(), drains);
}

TEST(EventDeliveryScript, OneCallWithEveryEventInOrder)
{
    std::vector<QueuedEvent> events = {{"patch-progress", R"({"phase":"download","file_pct":1.5})"},
                                       {"patch-progress", R"({"phase":"done","message":"a\"b"})"}};
    EXPECT_EQ(event_delivery_script(events),
              R"(__morvaneDeliver([["patch-progress",{"phase":"download","file_pct":1.5}],)"
              R"(["patch-progress",{"phase":"done","message":"a\"b"}]]);)");
    EXPECT_EQ(event_delivery_script({}), "__morvaneDeliver([]);");
}

} // namespace
} // namespace morvane
