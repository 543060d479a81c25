#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "PxIPCServer/sso_server.h"
#include "foundation/ilogger.h"
#include "foundation/locked_map.h"
#include "foundation/locked_vector.h"
#include "sso/async_request.h"
#include "sso/connected_client.h"

namespace Corvanta::PellixServices {

class PxServicesRouter;
class RequestManager;

// What one request carries from HandleRequest into its route, and what the route answers.
struct RequestContext {
    RequestContext(const std::string& name, const std::string& sessionId, const Json::Value& body,
                   bool wantsReply)
        : name(name), sessionId(sessionId), body(body), wantsReply(wantsReply) {}

    const std::string& name;
    const std::string& sessionId;
    const Json::Value& body;
    bool wantsReply;
    // Empty for a Handshake, which has no session yet.
    std::shared_ptr<ConnectedClient> client;
    // The session argument of the identity core's operations.
    std::wstring identitySession;
    std::string productName;
    std::string executableFile;
    PxServicesRouter* router = nullptr;
    bool result = true;
    // Sent as {} when a route leaves it null.
    Json::Value responseBody;
};

// One row of the routing table: a request name and the member that answers it.
struct RequestRoute {
    const char* name;
    void (RequestManager::*handler)(RequestContext& context);
};

// The state of the request service: the products' sessions, the requests waiting for the
// host's UI thread, the requests in flight and the host's dispatcher and callback. Its
// operations are defined by topic: state, lifecycle and dispatch in request_manager.cpp, the
// routing table in request_routes.cpp, the route handlers each in the file of their group.
class RequestManager : public PXSKObject {
public:
    RequestManager(std::string serverName, std::string eventServerName);
    ~RequestManager() override;
    RequestManager(const RequestManager&) = delete;
    RequestManager& operator=(const RequestManager&) = delete;

    // Releases the request state and completes the queued requests with failure; the
    // manager still answers requests afterwards, but nobody waits and the host is not called.
    void Stop();

    // Decodes, checks, counts in and routes one request; returns its Result. An error that a
    // route raises for a body member of the wrong type leaves this function on purpose: the
    // transport counts the request out and closes the connection.
    bool HandleRequest(const std::vector<char>& request, bool wantsReply,
                       std::vector<char>& response, std::string& requestKey);
    // Counts a request out of inFlight and calls autoQuiterBack when nothing is left.
    void FinishRequest(const std::string& requestKey);
    void SetAutoQuiterBack(std::function<void()> callback);

    // The routing table, searched in order by exact, case-sensitive name.
    static const std::vector<RequestRoute>& Routes();
    static const RequestRoute* FindRoute(const std::string& name);

    // Host UI thread.
    void HandleMainThreadMessage(const std::wstring& text, bool flag) override;

    // Product sessions.
    bool RemoveDeadProducts();
    void UpdateIdleStart();
    bool OnClientDisconnected(std::shared_ptr<ConnectedClient> client);
    // True when no product is connected, nothing is queued and nothing is executing.
    bool HasNothingToDo() const;

    // Requests on the host's UI thread.
    void CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result);
    void AbortPendingAsyncRequests();

    // Routes.
    void RouteGetProductInformation(RequestContext& context);
    void RouteFreezeSSOServerProcess(RequestContext& context);
    void RouteUnknown(RequestContext& context);

    // Synchronous handlers.
    bool HandleFreezeServerProcess(std::wstring identitySession, const Json::Value& body);

    std::shared_ptr<PXSDKLog::ILogger> logger;
    std::string serverName;
    std::string eventServerName;
    // Requests waiting for the host's UI thread, oldest first. Its mutex, the queue lock,
    // also guards executing and loginInProgress.
    StdUtil::LockedVector<std::shared_ptr<AsyncRequest>> asyncQueue;
    std::shared_ptr<AsyncRequest> executing;
    StdUtil::LockedMap<std::string, std::shared_ptr<ConnectedClient>> clients;
    std::recursive_mutex sessionCounterLock;
    int16_t sessionCounter = 0;
    std::recursive_mutex sessionLock;
    // Seconds since 1970 since the server has been idle; 0 while it is busy.
    std::atomic<int64_t> idleStart{0};
    std::shared_ptr<AsyncRequest> loginInProgress;
    // Once set, every later request parks its handler thread for good.
    std::atomic<bool> frozen{false};
    // Per request name, the number of requests of that name being handled. Its mutex also
    // guards autoQuiterBack.
    StdUtil::LockedMap<std::string, int32_t> inFlight;
    std::function<void()> autoQuiterBack;
    // Per session id, the executable still to be verified at the session's first HeartBeat.
    StdUtil::LockedMap<std::string, std::string> binariesToCheck;
    std::shared_ptr<HostUiDispatcher> hostUiDispatcher;
};

}  // namespace Corvanta::PellixServices
