#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace Corvanta::lsignal {

// Shared between a slot and the connection handed out for it.
struct connection_data {};

// What connect returns. Destroying it does not disconnect: a slot stays connected for the
// signal's whole life.
class connection {
public:
    connection() = default;
    explicit connection(std::shared_ptr<connection_data> data) : data_(std::move(data)) {}
    virtual ~connection() = default;
    connection(const connection&) = default;
    connection& operator=(const connection&) = default;

private:
    std::shared_ptr<connection_data> data_;
};

template <typename Signature>
class signal;

// Slots run in connection order on the emitting thread while the signal's (non-recursive)
// mutex is held. An exception from a slot, or std::bad_function_call from an empty one, leaves
// the emit and skips the remaining slots; the signal stays usable. A slot that connects to or
// emits the signal calling it gets std::system_error (resource_deadlock_would_occur) rather
// than hanging the thread.
template <typename R, typename... Args>
class signal<R(Args...)> {
public:
    using callback_type = std::function<R(Args...)>;

    signal() = default;
    signal(const signal&) = delete;
    signal& operator=(const signal&) = delete;

    ~signal() {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_.clear();
    }

    connection connect(callback_type callback) {
        Guard guard(*this);
        if (slots_.size() >= slots_.max_size()) {
            throw std::length_error("list too long");
        }
        auto data = std::make_shared<connection_data>();
        slots_.push_back(joint{std::move(callback), data});
        return connection(std::move(data));
    }

    void operator()(Args... args) {
        Guard guard(*this);
        for (auto& slot : slots_) {
            slot.callback(args...);
        }
    }

private:
    struct joint {
        callback_type callback;
        std::shared_ptr<connection_data> data;
    };

    // Locks the mutex and remembers the holder, so that re-entry from the holding thread is
    // reported instead of deadlocking on the non-recursive mutex.
    class Guard {
    public:
        explicit Guard(signal& owner) : owner_(owner) {
            if (owner_.holder_.load() == std::this_thread::get_id()) {
                throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
            }
            owner_.mutex_.lock();
            owner_.holder_.store(std::this_thread::get_id());
        }
        ~Guard() {
            owner_.holder_.store(std::thread::id());
            owner_.mutex_.unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        signal& owner_;
    };

    std::mutex mutex_;
    std::list<joint> slots_;
    std::atomic<std::thread::id> holder_{};
};

}  // namespace Corvanta::lsignal
