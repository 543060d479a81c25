#pragma once

#include <chrono>
#include <thread>

namespace PxIpcTest {

// Asks `condition` until it holds or `limit` has passed, `period` apart; whether it held. For
// waits on another thread or process, whose end a test may bound but never time.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(period);
    }
    return true;
}

}  // namespace PxIpcTest
