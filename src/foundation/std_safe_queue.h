#pragma once

#include <deque>
#include <mutex>
#include <utility>

namespace Corvanta::StdUtil {

// An unbounded first-in, first-out queue that any thread may push to or pop from. Push wakes
// nobody: a producer that has a waiting consumer signals a StdEvent of its own afterwards.
template <typename T>
class StdSafeQueue {
public:
    StdSafeQueue() = default;
    StdSafeQueue(const StdSafeQueue&) = delete;
    StdSafeQueue& operator=(const StdSafeQueue&) = delete;

    void Push(const T& item) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        items_.push_back(item);
    }

    // Never blocks; leaves `out` unchanged when the queue is empty.
    bool TryPop(T& out) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (items_.empty()) {
            return false;
        }
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

private:
    std::deque<T> items_;
    std::recursive_mutex mutex_;
};

}  // namespace Corvanta::StdUtil
