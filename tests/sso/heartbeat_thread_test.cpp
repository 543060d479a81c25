#include "sso/heartbeat_thread.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "sso/host_ui_thread.h"
#include "support/log_capture.h"
#include "support/thread_creation_failure.h"

namespace {

using Corvanta::PellixServices::Heartbeat;
using PxIpcTest::HostUiThread;
using PxIpcTest::ScopedLogCapture;
using namespace std::chrono_literals;

constexpr const char* kDuplicateStart =
    "[PxSDKPlugin] [warning] Heartbeat already active. Ignoring duplicate start request.";
constexpr const char* kDuplicateStop =
    "[PxSDKPlugin] [warning] Heartbeat already stopped. Ignoring duplicate stop request.";

TEST(HeartbeatThread, CallsBackEveryPeriodUntilStoppedAndCanStartAgain) {
    ScopedLogCapture log;
    Heartbeat heartbeat;
    std::atomic<int> calls{0};
    heartbeat.Start([&] { ++calls; }, 10ms);
    ASSERT_TRUE(HostUiThread::WaitUntil([&] { return calls >= 3; }));
    heartbeat.Stop();
    const int stopped = calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, stopped);

    heartbeat.Start([&] { ++calls; }, 10ms);
    EXPECT_TRUE(HostUiThread::WaitUntil([&] { return calls > stopped; }));
    heartbeat.Stop();
    EXPECT_EQ(log.Count("Heartbeat already"), 0u);
}

TEST(HeartbeatThread, StopWakesAThreadThatWaitsForItsFirstCall) {
    Heartbeat heartbeat;
    std::atomic<int> calls{0};
    const auto start = std::chrono::steady_clock::now();
    heartbeat.Start([&] { ++calls; });
    heartbeat.Stop();
    EXPECT_EQ(calls, 0) << "the first call comes one period after the start";
    EXPECT_LT(std::chrono::steady_clock::now() - start, Heartbeat::kPeriod / 3) << "Stop did not wake the thread";
}

TEST(HeartbeatThread, ExceptionsOfTheCallbackAreLoggedAndTheCallsGoOn) {
    ScopedLogCapture log;
    Heartbeat heartbeat;
    std::atomic<int> calls{0};
    heartbeat.Start(
        [&] {
            switch (++calls) {
                case 1:
                    throw std::runtime_error("caf\xC3\xA9 is closed");
                case 2:
                    throw 7;
                default:
                    break;
            }
        },
        10ms);
    ASSERT_TRUE(HostUiThread::WaitUntil([&] { return calls >= 3; }));
    heartbeat.Stop();
    // Each byte of the text is one character of the line: U+00C3 U+00A9, written as UTF-8.
    EXPECT_EQ(log.Count("[PxSDKPlugin] [error] Exception in callback: caf\xC3\x83\xC2\xA9 is closed"), 1u);
    EXPECT_EQ(log.Count("[PxSDKPlugin] [error] Unknown exception in callback"), 1u);
}

TEST(HeartbeatThread, DuplicateStartsAndStopsAreIgnoredWithAWarning) {
    ScopedLogCapture log;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    {
        Heartbeat heartbeat;
        heartbeat.Stop();
        EXPECT_EQ(log.Count(kDuplicateStop), 1u);

        heartbeat.Start([&] { ++first; }, 10ms);
        heartbeat.Start([&] { ++second; }, 10ms);
        EXPECT_EQ(log.Count(kDuplicateStart), 1u);
        ASSERT_TRUE(HostUiThread::WaitUntil([&] { return first >= 2; }));
        heartbeat.Stop();
        heartbeat.Stop();
        EXPECT_EQ(log.Count(kDuplicateStop), 2u);
    }
    // The destructor stops once more.
    EXPECT_EQ(log.Count(kDuplicateStop), 3u);
    EXPECT_EQ(second, 0);
}

TEST(HeartbeatThread, AStopFromItsOwnCallbackIsRefusedAndTheHeartbeatGoesOn) {
    ScopedLogCapture log;
    Heartbeat heartbeat;
    std::atomic<int> calls{0};
    std::atomic<bool> refused{false};
    heartbeat.Start(
        [&] {
            if (++calls == 1) {
                try {
                    heartbeat.Stop();
                } catch (const std::system_error& error) {
                    refused = error.code() == std::errc::resource_deadlock_would_occur;
                }
            }
        },
        10ms);
    ASSERT_TRUE(HostUiThread::WaitUntil([&] { return calls >= 3; }));
    EXPECT_TRUE(refused);
    heartbeat.Stop();
    EXPECT_EQ(log.Count("Heartbeat already"), 0u);
}

TEST(HeartbeatThread, AStartWhoseThreadCannotBeMadeLeavesItStopped) {
    ScopedLogCapture log;
    Heartbeat heartbeat;
    {
        PxIpcTest::ScopedThreadCreationFailure noThreads;
        EXPECT_THROW(heartbeat.Start([] {}, 10ms), std::system_error);
    }
    std::atomic<int> calls{0};
    heartbeat.Start([&] { ++calls; }, 10ms);
    EXPECT_TRUE(HostUiThread::WaitUntil([&] { return calls >= 1; }));
    heartbeat.Stop();
    EXPECT_EQ(log.Count("Heartbeat already"), 0u);
}

}  // namespace
