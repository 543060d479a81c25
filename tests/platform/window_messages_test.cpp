/*
 * Checks a message queue that other threads can post to while one loop drains it. PostMessageW
 * adds a message, GetMessage takes one within a time limit, and RunMessageLoop hands messages to a
 * callback until PostQuit ends it with an exit code. What was posted before the quit is still
 * delivered; later posts return 0.
 */
#include "platform/window_messages.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Corvanta::PellixServices::HostMessage;
using Corvanta::PellixServices::HostWindow;
using namespace std::chrono_literals;

TEST(WindowMessages, MessagesFromManyThreadsArriveOnceEachInPostingOrderPerThread) {
    HostWindow window;
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&window, t] {
            for (int i = 0; i < perThread; ++i) {
                // WM_USER is 0x400, so this is the 0x414 expected below. wParam names the posting
                // thread and lParam counts its messages.
                ASSERT_NE(0, PostMessageW(&window, WM_USER + 20, static_cast<WPARAM>(t), i));
            }
        });
    }

    std::map<WPARAM, LPARAM> nextExpected;
    int received = 0;
    HostMessage message;
    while (received < threads * perThread) {
        ASSERT_EQ(HostWindow::Wait::Message, window.GetMessage(message, 5s));
        EXPECT_EQ(0x414u, message.message);
        // A thread seen for the first time starts at 0 in the map. A lost, repeated or reordered
        // message breaks that thread's count, while threads may mix freely.
        EXPECT_EQ(nextExpected[message.wParam], message.lParam);
        nextExpected[message.wParam] = message.lParam + 1;
        ++received;
    }
    for (auto& poster : posters) {
        poster.join();
    }
    // All 2,000 messages have been taken, so anything still queued would be a duplicate.
    EXPECT_EQ(HostWindow::Wait::Timeout, window.GetMessage(message, 10ms));
}

TEST(WindowMessages, PostWakesALoopThatWaitsWithoutLimit) {
    HostWindow window;
    std::atomic<bool> delivered{false};
    std::thread loop([&] {
        window.RunMessageLoop(
            [&](const HostMessage& message) {
                delivered = message.message == 0x414;
                window.PostQuit(7);
            },
            std::chrono::hours(1));
    });
    std::this_thread::sleep_for(20ms);  // let the loop go to sleep first
    const auto posted = std::chrono::steady_clock::now();
    ASSERT_NE(0, PostMessageW(&window, 0x414, 0, 0));
    loop.join();
    EXPECT_TRUE(delivered);
    // The loop's own time limit is an hour, so ending within 5 seconds shows that the post woke
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 5s);
}

TEST(WindowMessages, QuitDeliversWhatWasPostedBeforeAndRefusesLaterPosts) {
    HostWindow window;
    ASSERT_NE(0, PostMessageW(&window, 1, 0, 0));
    ASSERT_NE(0, PostMessageW(&window, 2, 0, 0));
    window.PostQuit(3);
    EXPECT_EQ(0, PostMessageW(&window, 4, 0, 0));

    std::vector<unsigned int> seen;
    const int code = window.RunMessageLoop([&](const HostMessage& message) { seen.push_back(message.message); });
    EXPECT_EQ(3, code);
    EXPECT_EQ((std::vector<unsigned int>{1, 2}), seen);
}

TEST(WindowMessages, NullWindowIsRefused) {
    EXPECT_EQ(0, PostMessageW(nullptr, 0x414, 0, 0));
}

TEST(WindowMessages, LoopRunsIdleWorkWhenNoMessageComes) {
    HostWindow window;
    int idleRuns = 0;
    window.RunMessageLoop([](const HostMessage&) {}, 1ms,
                          [&] {
                              // Quitting from the idle callback must end the loop at once, without
                              // a fourth run.
                              if (++idleRuns == 3) {
                                  window.PostQuit();
                              }
                          });
    EXPECT_EQ(3, idleRuns);
}

}  // namespace
