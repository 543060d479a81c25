#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PxIPCServer/sso_server.h"
#include "sso/async_request.h"
#include "sso/host_ui_work.h"

namespace Corvanta::PellixServices {

// The requests waiting for the host's UI thread, the one it runs, the open login and the work
// items posted to the host for them. Thread-safe: guarded by mutex_, which is taken after the
// session locks and before a request's own lock; TakeNext and Ran on the UI thread.
class RequestQueue {
public:
    // What the queue's lock guards, as one.
    struct State {
        // Oldest first.
        std::vector<std::shared_ptr<AsyncRequest>> queued;
        std::shared_ptr<AsyncRequest> executing;
        std::shared_ptr<AsyncRequest> loginInProgress;
        ExecuteNextRequestPost executeNextPost;
        // Set by Stop; from then on no request is queued and none runs.
        bool stopped = false;
    };

    // Counts a handler thread that waits for the UI thread, for as long as it waits.
    class WaitingHandler {
    public:
        explicit WaitingHandler(RequestQueue& queue) : count(queue.waitingHandlers_) { ++count; }
        ~WaitingHandler() { --count; }
        WaitingHandler(const WaitingHandler&) = delete;
        WaitingHandler& operator=(const WaitingHandler&) = delete;

    private:
        std::atomic<int>& count;
    };

    // Work items go to target's HandleMainThreadMessage.
    explicit RequestQueue(PXSKObject* target) : target_(target) {}
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Set before the servers start; without one nothing is posted.
    void SetHostUiDispatcher(std::shared_ptr<HostUiDispatcher> dispatcher) { dispatcher_ = std::move(dispatcher); }
    const std::shared_ptr<HostUiDispatcher>& Dispatcher() const { return dispatcher_; }
    // Posts one work item to the host's UI thread.
    void PostWork(uint32_t code, const std::wstring& text, bool flag);

    // Queues the request and asks the UI thread for a turn; false (and nothing queued) after
    // Stop. description names the product in the log lines.
    bool Enqueue(std::shared_ptr<AsyncRequest> request, const std::string& description);
    // Answers a request that its waiter gives up on with failure and takes it out of the queue,
    // so that it never runs; an open Login's window is closed with failure when it ends. False
    // when it is already done or its handler is running on the UI thread now.
    bool Withdraw(std::shared_ptr<AsyncRequest> request);
    // UI thread: the next request to run, now the executing one; null when none may run.
    std::shared_ptr<AsyncRequest> TakeNext();
    // UI thread: the handler of the executing request has returned.
    void Ran(std::shared_ptr<AsyncRequest> request);

    // Refuses requests from now on and answers an open login that is not running with failure.
    void Stop();
    // Answers every queued request with failure and withdraws them.
    void AbortPending();
    // Nothing queued and nothing executing.
    bool IsIdle() const;

    // The open login, taken out of the queue's hands.
    std::shared_ptr<AsyncRequest> TakeLogin();
    // Makes the request the open login; false after Stop, when none may open.
    bool OpenLogin(std::shared_ptr<AsyncRequest> request);
    // Forgets the open login if it is this request.
    void CloseLogin(const std::shared_ptr<AsyncRequest>& request);

    bool HasWaitingHandlers() const { return waitingHandlers_.load() != 0; }

    // Runs f on the state under the queue's lock, for tests that set up or look at it as a whole.
    template <typename F>
    decltype(auto) WithState(F&& f) {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        return f(state_);
    }

private:
    PXSKObject* target_;
    std::shared_ptr<HostUiDispatcher> dispatcher_;
    mutable std::recursive_mutex mutex_;
    State state_;
    // Handler threads waiting for a request on the UI thread.
    std::atomic<int> waitingHandlers_{0};
};

}  // namespace Corvanta::PellixServices
