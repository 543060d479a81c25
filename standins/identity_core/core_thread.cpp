#include "core_thread.h"

namespace Corvanta::PellixServices::CoreDetail {

CoreThread::~CoreThread() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
        work.clear();
    }
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void CoreThread::Schedule(std::chrono::milliseconds delay, std::function<void()> item) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (stopping) {
            return;
        }
        work.emplace(std::chrono::steady_clock::now() + delay, std::move(item));
        if (!thread.joinable()) {
            thread = std::thread([this] { Run(); });
        }
    }
    wake.notify_all();
}

void CoreThread::Cancel() {
    std::lock_guard<std::mutex> guard(mutex);
    work.clear();
    if (!running) {
        idle.notify_all();
    }
}

void CoreThread::WaitIdle() {
    std::unique_lock<std::mutex> guard(mutex);
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
        return;  // waiting for oneself would never end
    }
    idle.wait(guard, [this] { return work.empty() && !running; });
}

void CoreThread::Run() {
    std::unique_lock<std::mutex> guard(mutex);
    while (!stopping) {
        if (work.empty()) {
            idle.notify_all();
            wake.wait(guard, [this] { return stopping || !work.empty(); });
            continue;
        }
        auto next = work.begin();
        if (next->first > std::chrono::steady_clock::now()) {
            wake.wait_until(guard, next->first);
            continue;
        }
        auto item = std::move(next->second);
        work.erase(next);
        running = true;
        guard.unlock();
        item();
        guard.lock();
        running = false;
        if (work.empty()) {
            idle.notify_all();
        }
    }
    idle.notify_all();
}

}  // namespace Corvanta::PellixServices::CoreDetail
