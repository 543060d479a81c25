#include "sso/heartbeat_thread.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/logger_wrapper.h"

namespace Corvanta::PellixServices {

namespace {

constexpr const wchar_t* kLoggerName = L"PxSDKPlugin";
constexpr const wchar_t* kAlreadyActive = L"Heartbeat already active. Ignoring duplicate start request.";
constexpr const wchar_t* kAlreadyStopped = L"Heartbeat already stopped. Ignoring duplicate stop request.";
constexpr const wchar_t* kCallbackException = L"Exception in callback: ";
constexpr const wchar_t* kCallbackUnknownException = L"Unknown exception in callback";

// The exception's text byte by byte: it may be in any encoding, and a log line must not fail.
std::wstring WidenBytes(const char* text) {
    std::wstring wide;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    }
    return wide;
}

}  // namespace

Heartbeat::Heartbeat()
    : heartbeatLogger(std::make_shared<PXSDKLog::LoggerWrapper>(std::make_shared<PXSDKLog::Logger>(kLoggerName))) {}

Heartbeat::~Heartbeat() {
    Stop();
    heartbeatLogger.reset();
}

void Heartbeat::Start(std::function<void()> callback, std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> guard(heartbeatLock);
    if (active.load()) {
        heartbeatLogger->LogWarn(kAlreadyActive);
        return;
    }
    stopRequested.store(false);
    // Active only once the thread exists: a failed start must leave nothing to stop or join.
    heartbeatThread = std::thread(&Heartbeat::Run, this, std::move(callback), period);
    active.store(true);
}

void Heartbeat::Stop() {
    {
        std::lock_guard<std::mutex> guard(heartbeatLock);
        if (!active.load()) {
            heartbeatLogger->LogWarn(kAlreadyStopped);
            return;
        }
        // The thread cannot join itself. Refused before anything changes: stopped without a
        // join, the thread would be left joinable and its destruction would end the process.
        if (heartbeatThread.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "Heartbeat::Stop from the heartbeat's own callback");
        }
        stopRequested.store(true);
        active.store(false);
        heartbeatWake.notify_all();
    }
    heartbeatThread.join();
}

void Heartbeat::Run(std::function<void()> callback, std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(heartbeatLock);
    while (!stopRequested.load()) {
        if (heartbeatWake.wait_for(lock, period, [this] { return stopRequested.load(); })) {
            break;
        }
        lock.unlock();
        try {
            callback();
        } catch (const std::exception& error) {
            heartbeatLogger->LogError((kCallbackException + WidenBytes(error.what())).c_str());
        } catch (...) {
            heartbeatLogger->LogError(kCallbackUnknownException);
        }
        lock.lock();
    }
}

}  // namespace Corvanta::PellixServices
