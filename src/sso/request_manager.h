#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "PxIPCServer/sso_server.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_types.h"
#include "foundation/ilogger.h"
#include "foundation/locked_map.h"
#include "foundation/locked_vector.h"
#include "sso/async_request.h"
#include "sso/connected_client.h"
#include "sso/cv_sso_wrapper.h"
#include "sso/host_ui_work.h"
#include "sso/session_bounds.h"

namespace Corvanta::PellixServices {

class PxServicesRouter;
class RequestManager;

// Whether the product's process still runs (its pid and executable name).
bool IsProductRunning(const ConnectedClient& client);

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
    // Ends the session of a product found ended, unless it has ended already.
    void RemoveDeadProduct(std::shared_ptr<ConnectedClient> client);
    void UpdateIdleStart();
    bool OnClientDisconnected(std::shared_ptr<ConnectedClient> client);
    // True when no product is connected, nothing is queued and nothing is executing.
    bool HasNothingToDo() const;
    // Host UI thread: registers a new session; false (and nothing registered) when "Pid",
    // "ProductName" or "ExecutableFile" is missing, or when the server holds as many sessions
    // as it keeps. A process at its own bound gives up its oldest session for the new one.
    bool HandleHandshake(const Json::Value& body, Json::Value& response);
    // Ends the process's oldest session when it holds as many as it may; false when the
    // server's sessions are at their bound even after a sweep.
    bool MakeRoomForSession(int64_t pid);
    void HandleGoodbye(std::shared_ptr<AsyncRequest> request);
    // Ends the session under sessionLock; false when it has already ended.
    bool OnGoodbye(std::shared_ptr<ConnectedClient> client);
    bool OnClientConnected(std::shared_ptr<ConnectedClient> client);
    // Reports a session's start or end to the analytics manager (usage_analytics.cpp).
    void TrackProductEvent(std::shared_ptr<ConnectedClient> client, bool connected);
    // Keeps the first path recorded for a session; empty texts are ignored.
    void AddBinaryToCheck(std::string sessionId, std::string path);
    // The recorded path, handed out once; empty when none is left.
    std::string TakeBinaryToCheck(std::string sessionId);
    // The session's product key, else the fallback.
    std::string GetProductDescription(const std::string& sessionId, const std::string& fallback);

    // Requests on the host's UI thread.
    // Request-handler thread: queues the request for the UI thread and waits for it within the
    // request's limit (result false and response untouched when it is not finished in time); a
    // request that wants no reply is waited for only until the UI thread has run it.
    void HandleAsyncRequest(std::string name, std::string sessionId, std::string identitySessionId,
                            std::string productName, const Json::Value& body, bool wantsReply,
                            bool& result, Json::Value& response);
    // Waits up to limitMs until the request is done (with untilRun, or until the UI thread has
    // run its handler); true when it is, also when it was before the call.
    bool WaitForAsyncRequest(std::shared_ptr<AsyncRequest> request, int64_t limitMs, bool untilRun = false);
    // Answers a request that its waiter gives up on with failure and takes it out of the queue,
    // so that it never runs; an open Login's window is closed with failure when it ends. False
    // when it is already done or its handler is running on the UI thread now.
    bool WithdrawAsyncRequest(std::shared_ptr<AsyncRequest> request);
    void ExecuteNextAsyncRequest();
    void DispatchAsyncRequest(std::shared_ptr<AsyncRequest> request);
    void CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result);
    // Fills the response and completes in one hold of the request's lock, unless the request
    // is already done; answers whether it completed it.
    bool CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result,
                              const std::function<void(Json::Value&)>& fillResponse);
    void AbortPendingAsyncRequests();
    // After Stop: waits up to limit until every handler thread that waited for the UI thread
    // has returned and the transport has written the replies of those it counts; true when
    // they all went out. Stopping the transport earlier would drop those answers.
    bool WaitForAnswersSent(std::chrono::milliseconds limit);

    // Login, logout and the product configuration on the host's UI thread; the login
    // callbacks may come on any thread.
    void HandleSetProductConfig(std::shared_ptr<AsyncRequest> request);
    void HandleLogin(std::shared_ptr<AsyncRequest> request);
    void CompleteLoginRequest(std::shared_ptr<AsyncRequest> request, const LoginParams& params,
                              bool outcome);
    void HandleLogout(std::shared_ptr<AsyncRequest> request);
    void OnLoginFinished(PxErrorCode code, std::wstring first, std::wstring second);
    void PostShowErrorDialog(bool flag);
    void PostShowWarningDialog(bool flag);

    // The identity session follows the older single-sign-on product; run on the bridge's
    // worker thread, except GetLegacyUserId (empty when the older product's user is unknown).
    void OnLegacyLogin();
    void OnLegacyUserChanged();
    void OnLegacyLogout();
    std::wstring GetLegacyUserId();

    // Routes.
    void RouteGetProductInformation(RequestContext& context);
    void RouteFreezeSSOServerProcess(RequestContext& context);
    void RouteUnknown(RequestContext& context);
    // Handshake, Goodbye, LoadLoginFromCache and SetProductConfig: straight to the UI thread.
    void RouteAsync(RequestContext& context);
    // Login and Logout: to the UI thread unless the login state already answers them.
    void RouteLogin(RequestContext& context);
    void RouteLogout(RequestContext& context);

    // Routes answered on the handler thread (sync_handlers.cpp).
    void RouteIsLoggedIn(RequestContext& context);
    void RouteIsLoginValid(RequestContext& context);
    void RouteIsOAuth2TokenExpired(RequestContext& context);
    void RouteGetSessionUri(RequestContext& context);
    void RouteGetProfileInfo(RequestContext& context);
    void RouteGetOAuth2AccessToken(RequestContext& context);
    void RouteShowAccountSettings(RequestContext& context);
    void RouteGetProductConfig(RequestContext& context);
    void RouteGetServer(RequestContext& context);
    void RouteSetServer(RequestContext& context);
    void RouteGenerateVXR(RequestContext& context);
    void RouteExecuteApplicationFrameCommand(RequestContext& context);
    void RouteGetUserInfo(RequestContext& context);
    void RouteHasProxyInfo(RequestContext& context);
    void RouteGetProxyInfo(RequestContext& context);
    void RouteSetProxyInfo(RequestContext& context);
    void RouteClearProxyInfo(RequestContext& context);
    void RouteGetLoginExpiryDate(RequestContext& context);
    void RouteIsLoginExpired(RequestContext& context);
    void RouteGetOAuth2AccessTokenExpiryDate(RequestContext& context);
    void RouteIsOAuth2TokenAvailable(RequestContext& context);
    void RouteRefreshOAuth2Token(RequestContext& context);
    void RouteGetOAuth2IdToken(RequestContext& context);
    void RouteIsLoginInProgress(RequestContext& context);
    void RouteGetLoginButtonMenu(RequestContext& context);
    void RouteGetSignedExchangeUrlForBrowser(RequestContext& context);
    void RouteEncrypt(RequestContext& context);
    void RouteRaiseEvent(RequestContext& context);
    void RoutePingSSOServer(RequestContext& context);
    void RouteGetSessionState(RequestContext& context);
    void RouteSetOverridingConfig(RequestContext& context);

    // HeartBeat: passes the beat on and, at a session's first one, checks the code signature of
    // the session's executable; a refused executable is only logged (heartbeat.cpp).
    void RouteHeartBeat(RequestContext& context);
    bool HandleHeartBeat(std::wstring sessionId);
    // True when the executable (empty: nothing to check) is signed by an accepted publisher;
    // description receives the signer's name and serial number when there is a signer.
    bool CheckClientBinary(const std::wstring& path, std::string& description);

    // Synchronous handlers that answer from the manager's own state; the others are in
    // sync_handlers.h.
    bool HandleFreezeServerProcess(std::wstring identitySession, const Json::Value& body);
    bool HandlePingServer(std::wstring identitySession, const Json::Value& body, Json::Value& responseBody);

    std::shared_ptr<PXSDKLog::ILogger> logger;
    std::string serverName;
    std::string eventServerName;
    // Requests waiting for the host's UI thread, oldest first. Its mutex, the queue lock,
    // also guards executing and loginInProgress.
    StdUtil::LockedVector<std::shared_ptr<AsyncRequest>> asyncQueue;
    std::shared_ptr<AsyncRequest> executing;
    // Guarded by the queue lock.
    ExecuteNextRequestPost executeNextPost;
    // Handler threads waiting for a request on the UI thread.
    std::atomic<int> waitingHandlers{0};
    // Set by Stop under the queue lock; from then on no request is queued and none runs.
    bool stopped = false;
    StdUtil::LockedMap<std::string, std::shared_ptr<ConnectedClient>> clients;
    // Sessions that asked to end while their login was open; every sweep tries them again.
    // Guarded by the mutex of clients.
    std::set<std::string> keptSessions;
    // Guarded by the mutex of clients.
    SessionAges sessionAges;
    // Guarded by sessionLock.
    SweepSchedule deadProductSweeps;
    std::recursive_mutex sessionCounterLock;
    int16_t sessionCounter = 0;
    std::recursive_mutex sessionLock;
    // Seconds since 1970 since the server has been idle; 0 while it is busy.
    std::atomic<int64_t> idleStart{0};
    std::shared_ptr<AsyncRequest> loginInProgress;
    // Its threads run from the manager's construction to its destruction.
    CvSSOWrapper legacyBridge;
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
