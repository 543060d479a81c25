#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Corvanta::StdUtil {

// A wake-up call without memory: a Signal or Broadcast while nobody waits is lost, and a true
// result from Wait means only that the wait ended early (possibly spuriously). Callers re-check
// their own condition after every Wait.
class StdEvent {
public:
    StdEvent() = default;
    StdEvent(const StdEvent&) = delete;
    StdEvent& operator=(const StdEvent&) = delete;

    // milliseconds < 0: waits without limit and returns true. 0: returns false at once.
    // > 0: true when woken before the limit, false when it passed. Limits over ten days are cut
    // to ten days, and such a wait returns true however it ends. Limits run on the steady clock,
    // so setting the wall clock neither lengthens nor shortens a wait.
    bool Wait(int64_t milliseconds);

    void Signal();
    void Broadcast();

private:
    std::condition_variable condition_;
    std::mutex mutex_;
};

}  // namespace Corvanta::StdUtil
