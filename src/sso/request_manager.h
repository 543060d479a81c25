#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PxIPCServer/sso_server.h"
#include "foundation/ilogger.h"
#include "foundation/locked_map.h"
#include "sso/cv_sso_wrapper.h"
#include "sso/product_sessions.h"
#include "sso/request_context.h"
#include "sso/request_queue.h"

namespace Corvanta::PellixServices {

// The request service: decodes and routes each request, counts the requests in flight, and
// owns the products' sessions, the queue of work for the host's UI thread and the bridge to
// the older single-sign-on product, which the routes reach through RequestServices.
// Thread-safe: guarded by the mutex of inFlight_, which is never held with another lock;
// HandleMainThreadMessage on the UI thread.
// The identity core may call the login callbacks after the manager is gone; they hold it
// through weak_from_this() only.
class RequestManager : public PXSKObject, public std::enable_shared_from_this<RequestManager> {
public:
    RequestManager(std::string serverName, std::string eventServerName);
    ~RequestManager() override;
    RequestManager(const RequestManager&) = delete;
    RequestManager& operator=(const RequestManager&) = delete;

    // Answers the queued requests and an open login with failure and withdraws them: nothing
    // queued runs afterwards, and a request that the UI thread is running is answered by its
    // handler. The manager still answers requests afterwards, but nobody waits, requests for
    // the host's UI thread fail at once and the host is not called.
    void Stop();

    // Decodes, checks, counts in and routes one request; returns its Result. A body member of
    // a type that its route cannot read (or a Handshake body that is not an object) is answered
    // with Result false and "status" 3004.
    bool HandleRequest(const std::vector<char>& request, bool wantsReply, std::vector<char>& response,
                       std::string& requestKey);
    // Counts a request out of inFlight_ and calls the auto-quitter-back when nothing is left.
    void FinishRequest(const std::string& requestKey);
    void SetAutoQuiterBack(std::function<void()> callback);
    bool HasRequestsInFlight() const { return !inFlight_.IsEmpty(); }
    // After Stop: waits up to limit until every handler thread that waited for the UI thread
    // has returned and the transport has written the replies of those it counts; true when
    // they all went out. Stopping the transport earlier would drop those answers.
    bool WaitForAnswersSent(std::chrono::milliseconds limit);

    // Host UI thread.
    void HandleMainThreadMessage(const std::wstring& text, bool flag) override;

    ProductSessions& Sessions() { return sessions_; }
    RequestQueue& Queue() { return queue_; }
    // For tests: what the routes are given, the bridge, the requests in flight per name and
    // whether a freeze is on.
    RequestServices& Services() { return services_; }
    CvSSOWrapper& LegacyBridge() { return legacyBridge_; }
    StdUtil::LockedMap<std::string, int32_t>& InFlight() { return inFlight_; }
    bool Frozen() const { return frozen_.load(); }

private:
    std::shared_ptr<PXSDKLog::ILogger> logger_;
    std::string serverName_;
    std::string eventServerName_;
    RequestQueue queue_;
    ProductSessions sessions_;
    // Its threads run from the manager's construction to its destruction.
    CvSSOWrapper legacyBridge_;
    std::atomic<bool> frozen_{false};
    // Per request name, the number of requests of that name being handled. Its mutex also
    // guards autoQuiterBack_.
    StdUtil::LockedMap<std::string, int32_t> inFlight_;
    std::function<void()> autoQuiterBack_;
    RequestServices services_;
};

}  // namespace Corvanta::PellixServices
