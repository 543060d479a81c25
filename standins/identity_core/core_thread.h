#pragma once

// The identity core's own thread: runs work scheduled for later (finished logins,
// notifications), one item at a time in the order of its due times.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace Corvanta::PellixServices::CoreDetail {

class CoreThread {
public:
    CoreThread() = default;
    ~CoreThread();
    CoreThread(const CoreThread&) = delete;
    CoreThread& operator=(const CoreThread&) = delete;

    void Schedule(std::chrono::milliseconds delay, std::function<void()> work);
    // Drops everything not yet started.
    void Cancel();
    // Returns once nothing is scheduled and nothing runs.
    void WaitIdle();

private:
    void Run();

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> work;
    bool running = false;
    bool stopping = false;
    std::thread thread;
};

}  // namespace Corvanta::PellixServices::CoreDetail
