#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

namespace Corvanta::PellixServices {

// A request that runs on the host's UI thread. Shared by the handler thread that waits for it,
// the request queue, the queue's executing request and its open login.
struct AsyncRequest {
    std::string name;
    std::string sessionId;
    // Empty for a Handshake, which has no session yet (UTF-8).
    std::string identitySessionId;
    Json::Value request;
    // Filled on the UI thread before the request is completed.
    Json::Value response;
    bool wantsReply = false;
    bool result = false;
    std::atomic<bool> done{false};
    // Set once the UI thread has run its handler, which may leave it open (a login does).
    bool ran = false;
    // Guards result, done, ran and the hand-over of response.
    std::mutex lock;
    // Notified under lock when done or ran is set, so that the waiting handler thread goes on
    // at once.
    std::condition_variable completed;
    std::string productName;
};

// Waits up to limitMs until the request is done (with untilRun, or until the UI thread has
// run its handler); true when it is, also when it was before the call.
bool WaitForAsyncRequest(std::shared_ptr<AsyncRequest> request, int64_t limitMs, bool untilRun = false);
void CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result);
// Fills the response and completes in one hold of the request's lock, unless the request
// is already done; answers whether it completed it.
bool CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result,
                          const std::function<void(Json::Value&)>& fillResponse);

}  // namespace Corvanta::PellixServices
