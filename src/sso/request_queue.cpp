#include "sso/request_queue.h"

#include <algorithm>

#include "sso/service_log.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;

namespace {

constexpr const char* kPostingAsync = "Posting asynchronous request %1% from product %2% to execute in main thread";
constexpr const char* kAbortingRequests = "Aborting %1% pending async requests";
constexpr const char* kRefusedWhileStopping =
    "Refusing asynchronous request %1% from product %2%: the server is stopping";

}  // namespace

void RequestQueue::PostWork(uint32_t code, const std::wstring& text, bool flag) {
    PostHostUiWorkItem(dispatcher_, target_, code, text, flag);
}

bool RequestQueue::Enqueue(std::shared_ptr<AsyncRequest> request, const std::string& description) {
    std::lock_guard<std::recursive_mutex> queueGuard(mutex_);
    // Nothing answers a request queued after Stop: its waiter would hold the request
    // server's handler thread, and with it the server's stop, up to its limit or for good.
    if (state_.stopped) {
        ServiceLog(LogLevel::Info, kRefusedWhileStopping, request->name, description);
        return false;
    }
    state_.queued.push_back(request);
    ServiceLog(LogLevel::Info, kPostingAsync, request->name, description);
    state_.executeNextPost.Post(dispatcher_, target_);
    return true;
}

bool RequestQueue::Withdraw(std::shared_ptr<AsyncRequest> request) {
    std::lock_guard<std::recursive_mutex> queueGuard(mutex_);
    if (state_.executing == request || !CompleteAsyncRequest(request, false, nullptr)) {
        return false;
    }
    auto& queue = state_.queued;
    queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
    // A Login stays the open login: its window is still open, and its finish must close it.
    return true;
}

std::shared_ptr<AsyncRequest> RequestQueue::TakeNext() {
    std::lock_guard<std::recursive_mutex> queueGuard(mutex_);
    state_.executeNextPost.Taken();
    if (state_.stopped || state_.queued.empty() || state_.executing) {
        return nullptr;
    }
    std::shared_ptr<AsyncRequest> request = state_.queued.front();
    state_.queued.erase(state_.queued.begin());
    state_.executing = request;
    return request;
}

void RequestQueue::Ran(std::shared_ptr<AsyncRequest> request) {
    {
        std::lock_guard<std::mutex> requestGuard(request->lock);
        request->ran = true;
        request->completed.notify_all();
    }

    std::lock_guard<std::recursive_mutex> queueGuard(mutex_);
    state_.executing.reset();
    if (state_.stopped) {
        // Stop left a login that was still starting to its handler; nothing answers it after
        // this. It stays the open login, so that its window is closed when it ends.
        if (state_.loginInProgress == request) {
            CompleteAsyncRequest(request, false);
        }
    } else if (!state_.queued.empty()) {
        state_.executeNextPost.Post(dispatcher_, target_);
    }
}

void RequestQueue::Stop() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    state_.stopped = true;
    // An open login has left the queue and its waiter has no practical limit: answered
    // now, its handler thread does not keep the request server from stopping. A login
    // whose handler is still running is answered when that returns. Either stays the open
    // login, so that its window is closed when it ends.
    if (state_.loginInProgress && state_.loginInProgress != state_.executing) {
        CompleteAsyncRequest(state_.loginInProgress, false);
    }
}

void RequestQueue::AbortPending() {
    std::lock_guard<std::recursive_mutex> queueGuard(mutex_);
    if (state_.queued.empty()) {
        return;
    }
    ServiceLog(LogLevel::Info, kAbortingRequests, state_.queued.size());
    // Answered, they are withdrawn: none of them may run after all.
    for (const auto& request : state_.queued) {
        CompleteAsyncRequest(request, false);
    }
    state_.queued.clear();
}

bool RequestQueue::IsIdle() const {
    std::lock_guard<std::recursive_mutex> queueGuard(mutex_);
    return !state_.executing && state_.queued.empty();
}

std::shared_ptr<AsyncRequest> RequestQueue::TakeLogin() {
    std::shared_ptr<AsyncRequest> login;
    std::lock_guard<std::recursive_mutex> queueGuard(mutex_);
    login.swap(state_.loginInProgress);
    return login;
}

bool RequestQueue::OpenLogin(std::shared_ptr<AsyncRequest> request) {
    std::lock_guard<std::recursive_mutex> queueGuard(mutex_);
    // After Stop nobody is left to hear how a login window ends: none opens.
    if (state_.stopped) {
        return false;
    }
    state_.loginInProgress = std::move(request);
    return true;
}

void RequestQueue::CloseLogin(const std::shared_ptr<AsyncRequest>& request) {
    std::lock_guard<std::recursive_mutex> queueGuard(mutex_);
    if (state_.loginInProgress == request) {
        state_.loginInProgress.reset();
    }
}

}  // namespace Corvanta::PellixServices
