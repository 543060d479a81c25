/*
 * Checks the locking map, vector and queue, first on one thread and then with several threads at
 * once. The map and the vector expose both their recursive mutex and the container behind it, so a
 * test that touches the container directly, or needs several steps to count as one, locks that
 * mutex itself. The queue is driven through Push and TryPop alone, and an empty queue is reported
 * by a false return instead of a wait.
 */
#include "foundation/locked_map.h"
#include "foundation/locked_vector.h"
#include "foundation/std_safe_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Corvanta::StdUtil::LockedMap;
using Corvanta::StdUtil::LockedVector;
using Corvanta::StdUtil::StdSafeQueue;

TEST(LockedMap, GetOfAbsentKeyDoesNotInsertButSubscriptDoes) {
    LockedMap<std::string, int> counts;
    EXPECT_EQ(counts.Get("k", 7), 7);
    EXPECT_FALSE(counts.Contains("k"));
    EXPECT_TRUE(counts.IsEmpty());

    EXPECT_EQ(counts["k"], 0);  // value-initialised
    EXPECT_TRUE(counts.Contains("k"));
    EXPECT_FALSE(counts.IsEmpty());
    // The subscript has stored a 0 under the key, so Get now returns that and no longer the
    // fallback 7.
    EXPECT_EQ(counts.Get("k", 7), 0);

    LockedMap<std::string, std::string> paths;
    EXPECT_EQ(paths["s"], "");
    paths["s"] = "/bin/x";
    EXPECT_EQ(paths.Get("s", "none"), "/bin/x");
}

TEST(LockedMap, GetReturnsAnOwningCopy) {
    LockedMap<std::string, std::shared_ptr<int>> clients;
    clients["a"] = std::make_shared<int>(5);
    std::shared_ptr<int> copy = clients.Get("a", nullptr);
    {
        std::lock_guard<std::recursive_mutex> lock(clients.mutex);
        clients.map.erase("a");
    }
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, 5);
    // The erase dropped the map's reference, so a count of 1 shows that the copy alone keeps the
    // integer alive.
    EXPECT_EQ(copy.use_count(), 1);
}

TEST(LockedMap, OwnerMayCallOperationsWhileHoldingTheMutex) {
    LockedMap<std::string, int> counts;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counts] {
            for (int i = 0; i < 1000; ++i) {
                // Held across the read, the addition and the write. The increment works on the
                // reference after operator[] has returned, so a lock inside that call cannot cover
                // it, and two threads could store the same value and end below 4 * 1000.
                std::lock_guard<std::recursive_mutex> lock(counts.mutex);
                ++counts["n"];  // operator[] locks the same recursive mutex again
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counts.Get("n", 0), 4000);
}

TEST(LockedVector, IsEmptyFollowsTheVector) {
    LockedVector<std::shared_ptr<int>> queue;
    EXPECT_TRUE(queue.IsEmpty());
    {
        std::lock_guard<std::recursive_mutex> lock(queue.mutex);
        queue.vector.push_back(std::make_shared<int>(1));
        EXPECT_FALSE(queue.IsEmpty());
    }
    EXPECT_FALSE(queue.IsEmpty());
}

TEST(StdSafeQueue, TryPopOnEmptyQueueLeavesArgumentUnchanged) {
    StdSafeQueue<int> queue;
    int out = 42;
    EXPECT_FALSE(queue.TryPop(out));
    // 42 is a value never pushed, so any write by the failed pop would show.
    EXPECT_EQ(out, 42);
    queue.Push(1);
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 1);
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_EQ(out, 1);
}

TEST(StdSafeQueue, PushSharesOwnershipAndTryPopHandsItOver) {
    StdSafeQueue<std::shared_ptr<int>> queue;
    auto item = std::make_shared<int>(3);
    queue.Push(item);
    EXPECT_EQ(item.use_count(), 2);
    std::shared_ptr<int> out;
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, item);
    EXPECT_EQ(item.use_count(), 2);  // the caller's copy and ours; the queue keeps none
    out.reset();
    EXPECT_EQ(item.use_count(), 1);
}

TEST(StdSafeQueue, KeepsEachProducersOrderAcrossThreads) {
    constexpr int kProducers = 4;
    constexpr int kItems = 5000;
    StdSafeQueue<std::pair<int, int>> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kItems; ++i) queue.Push({p, i});
        });
    }
    // Pop while the producers run, so that pushes and pops overlap.
    std::vector<int> next(kProducers, 0);
    int popped = 0;
    while (popped < kProducers * kItems) {
        std::pair<int, int> item;
        if (!queue.TryPop(item)) {
            std::this_thread::yield();
            continue;
        }
        // Items of different producers may interleave freely, but those of one producer must come
        // out as 0, 1, 2 and so on. The vector holds the number due next from each, so a lost,
        // repeated or swapped item fails here.
        ASSERT_EQ(item.second, next[item.first]) << "producer " << item.first;
        ++next[item.first];
        ++popped;
    }
    for (auto& producer : producers) producer.join();
    std::pair<int, int> extra;
    EXPECT_FALSE(queue.TryPop(extra));
}

}  // namespace
