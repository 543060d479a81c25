#include "foundation/std_event.h"

#include <chrono>

namespace Corvanta::StdUtil {
namespace {
constexpr int64_t kLongestWaitMs = 864'000'000;
}

bool StdEvent::Wait(int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (milliseconds < 0) {
        condition_.wait(lock);
        return true;
    }
    if (milliseconds == 0) {
        return false;
    }
    const bool cut = milliseconds > kLongestWaitMs;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cut ? kLongestWaitMs : milliseconds);
    const bool woken = condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    return cut || woken;
}

void StdEvent::Signal() {
    condition_.notify_one();
}

void StdEvent::Broadcast() {
    condition_.notify_all();
}

}  // namespace Corvanta::StdUtil
