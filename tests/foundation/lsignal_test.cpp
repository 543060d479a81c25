/*
 * Pins down how a signal calls its slots: in connection order, on the emitting thread, with a
 * slot's exception passed on to whoever emitted. Connecting and emitting take the same
 * non-recursive mutex, so a slot may not use its own signal, yet an exception must release the
 * mutex again. Most tests record the slots that ran in a vector and compare the whole sequence.
 */
#include "foundation/lsignal.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

using Corvanta::lsignal::signal;

TEST(Signal, SlotsRunInConnectionOrderOncePerEmit) {
    signal<void()> changed;
    changed();  // no slots: nothing happens

    std::vector<int> calls;
    for (int i = 1; i <= 3; ++i) {
        changed.connect([&calls, i] { calls.push_back(i); });
    }
    changed();
    changed();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST(Signal, DroppedConnectionKeepsItsSlot) {
    signal<void()> changed;
    int calls = 0;
    {
        // The connection object dies at the end of this block without disconnecting its slot, so
        // both slots count in the emit below.
        auto connection = changed.connect([&calls] { ++calls; });
    }
    changed.connect([&calls] { ++calls; });  // the returned connection is discarded at once
    changed();
    EXPECT_EQ(calls, 2);
}

TEST(Signal, ThrowingSlotStopsEmitAndLeavesSignalUsable) {
    signal<void()> changed;
    std::vector<int> calls;
    bool fail = true;
    changed.connect([&] { calls.push_back(1); });
    changed.connect([&] {
        if (fail) throw std::runtime_error("slot failed");
        calls.push_back(2);
    });
    changed.connect([&] { calls.push_back(3); });

    EXPECT_THROW(changed(), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{1}));

    fail = false;
    changed.connect([&] { calls.push_back(4); });  // would hang if the mutex were still held
    changed();
    // The leading 1 is left from the failed emit; the second emit then ran all four slots from the
    // start.
    EXPECT_EQ(calls, (std::vector<int>{1, 1, 2, 3, 4}));
}

TEST(Signal, EmptyFunctionRaisesBadFunctionCall) {
    signal<void()> changed;
    std::vector<int> calls;
    changed.connect([&] { calls.push_back(1); });
    changed.connect(std::function<void()>());
    changed.connect([&] { calls.push_back(3); });
    EXPECT_THROW(changed(), std::bad_function_call);
    EXPECT_THROW(changed(), std::bad_function_call);
    // Connecting an empty function is accepted and fails only when called. Each of the two emits
    // therefore ran the first slot and never reached the third.
    EXPECT_EQ(calls, (std::vector<int>{1, 1}));
}

TEST(Signal, ReentryFromASlotRaisesSystemError) {
    signal<void()> changed;
    int emits = 0;
    changed.connect([&] {
        // Counted before the connect that throws, so the final check can tell that the slot really
        // was entered, and once.
        ++emits;
        changed.connect([] {});
    });
    try {
        changed();
        ADD_FAILURE() << "connect from a slot did not fail";
    } catch (const std::system_error& error) {
        // The error raised inside the slot travels out through the emit, so it is caught here and
        // not in the slot.
        EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
    }

    signal<void()> nested;
    nested.connect([&] { nested(); });
    EXPECT_THROW(nested(), std::system_error);
    EXPECT_EQ(emits, 1);
}

}  // namespace
