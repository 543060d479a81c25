#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/ilogger.h"

namespace Corvanta::PellixServices {

// Calls a callback periodically on a thread of its own until it is stopped; the first call
// comes one period after the start. An exception from the callback is logged and the calls go
// on.
class Heartbeat {
public:
    static constexpr std::chrono::milliseconds kPeriod{30'000};

    Heartbeat();
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // A second start while active is ignored with a warning. Throws std::system_error when the
    // thread cannot be made.
    void Start(std::function<void()> callback, std::chrono::milliseconds period = kPeriod);
    // Wakes the thread and joins it; a stop while stopped is ignored with a warning. Throws
    // std::system_error when called from the callback, and the heartbeat goes on.
    void Stop();

private:
    void Run(std::function<void()> callback, std::chrono::milliseconds period);

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> active{false};
    std::thread heartbeatThread;
    std::condition_variable heartbeatWake;
    std::mutex heartbeatLock;
    std::shared_ptr<PXSDKLog::ILogger> heartbeatLogger;
};

}  // namespace Corvanta::PellixServices
