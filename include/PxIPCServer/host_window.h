#pragma once

// The host's window: a message queue owned by the host's UI thread. The library posts to it
// with PostMessageW; the host runs its loop on the UI thread, which takes the messages in the
// order they were posted. Everything here is inline, so the host and the library share the
// one definition without any further export.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

namespace Corvanta::PellixServices {

struct HostMessage {
    unsigned int message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class HostWindow {
public:
    enum class Wait { Message, Timeout, Quit };

    HostWindow() = default;
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    // Appends a message and wakes the loop; false once the loop has been asked to quit. Both
    // posts notify under the lock: once the loop has seen the quit, no poster touches the window
    // any more, so its owner may destroy it as soon as the loop has returned.
    bool Post(unsigned int message, WPARAM wParam, LPARAM lParam) {
        std::lock_guard<std::mutex> guard(mutex);
        if (quitting) {
            return false;
        }
        messages.push_back(HostMessage{message, wParam, lParam});
        wake.notify_one();
        return true;
    }

    // Asks the loop to end once the messages posted before have been taken.
    void PostQuit(int code = 0) {
        std::lock_guard<std::mutex> guard(mutex);
        if (quitting) {
            return;
        }
        quitting = true;
        exitCode = code;
        wake.notify_all();
    }

    // Takes the next message, waiting up to `timeout` for one. Quit comes only after every
    // message posted before PostQuit has been taken.
    Wait GetMessage(HostMessage& out, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(mutex);
        if (!wake.wait_for(guard, timeout, [this] { return !messages.empty() || quitting; })) {
            return Wait::Timeout;
        }
        if (messages.empty()) {
            return Wait::Quit;
        }
        out = messages.front();
        messages.pop_front();
        return Wait::Message;
    }

    // Delivers every message to `handler` on the calling thread until PostQuit; `onIdle`
    // (when set) runs each time `idlePeriod` passes without a message. Returns the quit code.
    int RunMessageLoop(const std::function<void(const HostMessage&)>& handler,
                       std::chrono::milliseconds idlePeriod = std::chrono::milliseconds(500),
                       const std::function<void()>& onIdle = {}) {
        HostMessage message;
        for (;;) {
            switch (GetMessage(message, idlePeriod)) {
                case Wait::Message:
                    handler(message);
                    break;
                case Wait::Timeout:
                    if (onIdle) {
                        onIdle();
                    }
                    break;
                case Wait::Quit: {
                    std::lock_guard<std::mutex> guard(mutex);
                    return exitCode;
                }
            }
        }
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<HostMessage> messages;
    bool quitting = false;
    int exitCode = 0;
};

}  // namespace Corvanta::PellixServices

// A window handle: the host's message queue.
using HWND = Corvanta::PellixServices::HostWindow*;
