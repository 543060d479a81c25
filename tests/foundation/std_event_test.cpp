/*
 * Checks how StdEvent waits and wakes: zero, timed and endless waits, and the loss of signals that
 * nobody is waiting for. Because of that loss, tests that expect a wake-up repeat the signal until
 * the waiter is done. The two pthread functions defined here take the place of the C library's,
 * note the clock in a per-thread list and pass the call on.
 */
#include "foundation/std_event.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// The clocks that this thread's timed condition waits follow, while a test records them.
thread_local std::vector<clockid_t>* recordedClocks = nullptr;

}  // namespace

// The timed waits of the C library, recorded on the way through: whether a deadline follows
// the wall clock (which an administrator or NTP may set back) cannot be seen otherwise without
// setting the machine's clock.
extern "C" int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* deadline) {
    using Real = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    // RTLD_NEXT looks past this definition to the C library's; a default lookup could find this
    // function again and recurse without end.
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    if (recordedClocks != nullptr) recordedClocks->push_back(clock);
    return real(condition, mutex, clock, deadline);
}

// This call carries no clock argument, so a wait that arrives here is recorded as following the
// wall clock and fails the steady clock test.
extern "C" int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex,
                                      const struct timespec* deadline) {
    using Real = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_cond_timedwait"));
    if (recordedClocks != nullptr) recordedClocks->push_back(CLOCK_REALTIME);  // its clock unless set otherwise
    return real(condition, mutex, deadline);
}

namespace {

using Corvanta::StdUtil::StdEvent;
using Clock = std::chrono::steady_clock;

// The cast drops fractions: 9.9 ms counts as 9, so a lower bound of 10 needs ten full
// milliseconds.
int64_t ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Keeps signalling until the wait ends, so the test does not depend on when the waiter
// actually starts waiting.
template <typename Notify>
bool WaitWhileNotifying(StdEvent& event, int64_t milliseconds, Notify notify) {
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done) {
            notify();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool result = event.Wait(milliseconds);
    // Set after a timeout as well, so the join ends either way. The join must come before the
    // return, since the thread uses this function's locals.
    done = true;
    notifier.join();
    return result;
}

TEST(StdEvent, ZeroReturnsFalseAtOnceEvenAfterSignal) {
    StdEvent event;
    event.Signal();
    event.Broadcast();
    auto waiter = std::async(std::launch::async, [&] { return event.Wait(0); });
    if (waiter.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        ADD_FAILURE() << "Wait(0) blocked";
        while (waiter.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) event.Broadcast();
    }
    EXPECT_FALSE(waiter.get());
}

TEST(StdEvent, SignalWithoutWaiterIsLost) {
    StdEvent event;
    event.Signal();
    event.Broadcast();
    const auto start = Clock::now();
    EXPECT_FALSE(event.Wait(10));
    EXPECT_GE(ElapsedMs(start), 10);
}

TEST(StdEvent, TimedWaitsFollowTheSteadyClock) {
    StdEvent event;
    std::vector<clockid_t> clocks;
    // The list is a local, so the pointer is cleared before the assertions, one of which can leave
    // the test early.
    recordedClocks = &clocks;
    event.Wait(1);
    event.Wait(20);
    recordedClocks = nullptr;
    // With nothing recorded, the loop below would pass without checking anything.
    ASSERT_FALSE(clocks.empty());
    for (const clockid_t clock : clocks) {
        EXPECT_EQ(clock, CLOCK_MONOTONIC);
    }
}

TEST(StdEvent, SignalEndsLongWaitEarly) {
    StdEvent event;
    const auto start = Clock::now();
    EXPECT_TRUE(WaitWhileNotifying(event, 10'000, [&] { event.Signal(); }));
    EXPECT_LT(ElapsedMs(start), 5'000);
}

TEST(StdEvent, BroadcastWakesEveryWaiter) {
    StdEvent event;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait(10'000)) ++woken;
        });
    }
    const auto start = Clock::now();
    // The time limit ends the loop even if a waiter never wakes; the joins then last until its own
    // ten-second wait runs out. Each thread waits once, so repeated broadcasts cannot count it
    // twice.
    while (woken < 3 && ElapsedMs(start) < 5'000) {
        event.Broadcast();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken, 3);
}

TEST(StdEvent, NegativeWaitsOnlyForASignal) {
    StdEvent event;
    auto waiter = std::async(std::launch::async, [&] { return event.Wait(-1); });
    // Still waiting after 50 ms without a signal: -1 is neither an immediate return nor a short
    // timeout.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    while (waiter.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        event.Signal();
    }
    EXPECT_TRUE(waiter.get());
}

}  // namespace
