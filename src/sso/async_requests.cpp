#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "PxServicesCore/internal_handler.h"
#include "PxServicesCore/px_services_router.h"
#include "PxServicesCore/px_types.h"
#include "foundation/json_text.h"
#include "foundation/text_utils.h"
#include "sso/host_ui_work.h"
#include "sso/lenient_json.h"
#include "sso/request_manager.h"
#include "sso/request_names.h"
#include "sso/service_log.h"
#include "transport/message_log.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;
using StdUtil::Utf8ToWide;

namespace {

constexpr const char* kHandlingAsync = "Handling request %1% asynchronously from product %2%\n %3%";
constexpr const char* kPostingAsync =
    "Posting asynchronous request %1% from product %2% to execute in main thread";
constexpr const char* kWaitingAsync = "Waiting %1% for asynchronous request %2% from product %3% to finish";
constexpr const char* kFinishedWaiting = "Finished waiting for asynchronous request %1% from product %2%";
constexpr const char* kExecutingAsync = "Executing asynchronous request %1% from product %2% in main thread";
constexpr const char* kFinishedExecuting =
    "Finished executing asynchronous request %1% from product %2% in main thread";
constexpr const char* kAbortingRequests = "Aborting %1% pending async requests";
constexpr const char* kRefusedWhileStopping =
    "Refusing asynchronous request %1% from product %2%: the server is stopping";
constexpr const char* kRequestFailed = "Asynchronous request %1% from product %2% failed: %3%";
constexpr const char* kWorkItemFailed = "Work item %1% failed in main thread: %2%";

constexpr const char* kLoadLoginFromCache = "LoadLoginFromCache";
constexpr const char* kSetProductConfig = "SetProductConfig";

constexpr const char* kForceReloadKey = "ForceReload";


constexpr int64_t kDefaultLimitMs = 15'000;
constexpr int64_t kLogoutLimitMs = 45'000;
constexpr int64_t kCredentialLoginLimitMs = 120'000;
constexpr int64_t kInteractiveLoginLimitMs = 2'147'483'647'000;
// How long a waiter gives a request that its handler is running when its limit has passed:
// the handler's answer is the true one, and completing it wakes the waiter at once.
constexpr int64_t kRunningHandlerGraceMs = 15;
// How often Stop looks whether the answers have gone out.
constexpr int32_t kAnswersSentPeriodMs = 15;

// Only a missing or empty text counts as empty: a member of another type is taken as given.
bool HasNonEmpty(const Json::Value& body, const char* key) {
    const Json::Value& member = LenientMember(body, key);
    if (member.isNull()) {
        return false;
    }
    return !member.isString() || !member.asString().empty();
}

int64_t ChooseWaitLimit(const std::string& name, const Json::Value& body) {
    if (name == kLogin) {
        const bool withCredentials = HasNonEmpty(body, kUserNameKey) && HasNonEmpty(body, kPasswordKey);
        return withCredentials ? kCredentialLoginLimitMs : kInteractiveLoginLimitMs;
    }
    if (name == kLogout) {
        return kLogoutLimitMs;
    }
    return kDefaultLimitMs;
}

// Counts a handler thread that waits for the UI thread, for as long as it waits.
class WaitingHandler {
public:
    explicit WaitingHandler(std::atomic<int>& count) : count(count) { ++count; }
    ~WaitingHandler() { --count; }
    WaitingHandler(const WaitingHandler&) = delete;
    WaitingHandler& operator=(const WaitingHandler&) = delete;

private:
    std::atomic<int>& count;
};

}  // namespace

bool RequestManager::WaitForAnswersSent(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto answered = [this] {
        if (waitingHandlers.load() != 0) {
            return false;
        }
        // The transport counts these out once it has written their reply.
        std::lock_guard<std::recursive_mutex> guard(inFlight.mutex);
        for (const char* name : {kLogin, kLogout, kSetProductConfig, kLoadLoginFromCache}) {
            if (inFlight.map.count(name) != 0) {
                return false;
            }
        }
        return true;
    };
    while (!answered()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswersSentPeriodMs));
    }
    return true;
}

void RequestManager::HandleAsyncRequest(std::string name, std::string sessionId,
                                        std::string identitySessionId, std::string productName,
                                        const Json::Value& body, bool wantsReply, bool& result,
                                        Json::Value& response) {
    const std::string description = GetProductDescription(sessionId, productName);
    ServiceLog(LogLevel::Info, kHandlingAsync, name, description, Ipc::MaskedJsonForLog(body));
    result = false;

    auto request = std::make_shared<AsyncRequest>();
    request->name = name;
    request->sessionId = sessionId;
    request->identitySessionId = identitySessionId;
    request->request = body;
    request->wantsReply = wantsReply;
    request->productName = productName;
    {
        std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
        // Nothing answers a request queued after Stop: its waiter would hold the request
        // server's handler thread, and with it the server's stop, up to its limit or for good.
        if (stopped) {
            ServiceLog(LogLevel::Info, kRefusedWhileStopping, name, description);
            return;
        }
        asyncQueue.vector.push_back(request);
        ServiceLog(LogLevel::Info, kPostingAsync, name, description);
        executeNextPost.Post(hostUiDispatcher, this);
    }

    const int64_t limitMs = ChooseWaitLimit(name, body);

    bool finished = false;
    {
        // A request that wants no reply is waited for as well, until the UI thread has run it:
        // the transport reads the connection's next frame only once this returns, so a product
        // that floods the UI thread is held back by its own socket.
        const WaitingHandler waiting(waitingHandlers);
        ServiceLog(LogLevel::Debug, kWaitingAsync, StdUtil::FormatDuration(limitMs),
                   name, description);
        finished = WaitForAsyncRequest(request, limitMs, !wantsReply);
        // A request that its handler is carrying out right now cannot be taken back: its
        // handler's answer is the true one, and completing it wakes this thread.
        while (!finished && !WithdrawAsyncRequest(request)) {
            finished = WaitForAsyncRequest(request, kRunningHandlerGraceMs, !wantsReply);
        }
        if (finished && wantsReply) {
            std::lock_guard<std::mutex> requestGuard(request->lock);
            result = request->result;
            response = request->response;
        } else if (!finished && wantsReply && name == kLogin) {
            InternalHandler::RaiseEvent(Utf8ToWide(identitySessionId),
                                        PxServicesConsts::PxServicesEventLoginDialogTimeout);
        }
        ServiceLog(LogLevel::Debug, kFinishedWaiting, name, description);
    }

    if (name == kGoodbye) {
        // A Goodbye that the UI thread has not run (no reply wanted, or not within its limit)
        // still ends the session now, through the same path, so that the identity core is told;
        // the queued Goodbye then finds no session and completes with false.
        if (!finished) {
            OnGoodbye(clients.Get(sessionId, nullptr));
        }
        RemoveDeadProducts();
    } else if (name == kLogin && wantsReply) {
        // A session that said Goodbye while this login was open leaves now that it is over.
        RemoveDeadProducts();
    }
}

bool RequestManager::WaitForAsyncRequest(std::shared_ptr<AsyncRequest> request, int64_t limitMs,
                                         bool untilRun) {
    using Clock = std::chrono::steady_clock;
    const auto over = [&request, untilRun] { return request->done.load() || (untilRun && request->ran); };
    std::unique_lock<std::mutex> requestGuard(request->lock);
    // The predicate is tested first, so that a request finished before the wait counts.
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (limitMs >= room.count()) {
        // The interactive login's limit, about 68 years, lies beyond the clock's range.
        request->completed.wait(requestGuard, over);
        return true;
    }
    return request->completed.wait_until(requestGuard, now + std::chrono::milliseconds(std::max<int64_t>(limitMs, 0)),
                                         over);
}

bool RequestManager::WithdrawAsyncRequest(std::shared_ptr<AsyncRequest> request) {
    std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
    if (executing == request || !CompleteAsyncRequest(request, false, nullptr)) {
        return false;
    }
    auto& queue = asyncQueue.vector;
    queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
    // A Login stays in loginInProgress: its window is still open, and its finish must close it.
    return true;
}

void RequestManager::CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result) {
    CompleteAsyncRequest(std::move(request), result, nullptr);
}

bool RequestManager::CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result,
                                          const std::function<void(Json::Value&)>& fillResponse) {
    std::lock_guard<std::mutex> requestGuard(request->lock);
    if (request->done.load()) {
        return false;
    }
    if (fillResponse) {
        fillResponse(request->response);
    }
    request->result = result;
    request->done.store(true);
    request->completed.notify_all();
    return true;
}

void RequestManager::AbortPendingAsyncRequests() {
    std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
    if (asyncQueue.vector.empty()) {
        return;
    }
    ServiceLog(LogLevel::Info, kAbortingRequests, asyncQueue.vector.size());
    // Answered, they are withdrawn: none of them may run after all.
    for (const auto& request : asyncQueue.vector) {
        CompleteAsyncRequest(request, false);
    }
    asyncQueue.vector.clear();
}

void RequestManager::HandleMainThreadMessage(const std::wstring& text, bool flag) {
    // This runs inside the host's message handling: nothing may escape into it.
    const int32_t code = messageCode;
    try {
        PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
        switch (code) {
        case HostUiCloseLoginDialog:
            if (router) {
                router->CloseDialog(text, flag ? PxSuccess : PxGeneralFailure);
            }
            break;
        case HostUiShowErrorDialog:
            if (router) {
                router->ShowErrorDialog();
                router->StartWatchingUri();
            }
            break;
        case HostUiShowWarningDialog:
            if (router) {
                router->ShowWarningDialog();
                router->StartWatchingUri();
            }
            break;
        case HostUiExecuteNextRequest:
            ExecuteNextAsyncRequest();
            break;
        default:
            break;
        }
    } catch (const std::exception& error) {
        ServiceLog(LogLevel::Error, kWorkItemFailed, code, error.what());
    }
}

void RequestManager::ExecuteNextAsyncRequest() {
    std::shared_ptr<AsyncRequest> request;
    {
        std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
        executeNextPost.Taken();
        if (stopped || asyncQueue.vector.empty() || executing) {
            return;
        }
        request = asyncQueue.vector.front();
        asyncQueue.vector.erase(asyncQueue.vector.begin());
        executing = request;
    }

    const std::string description = GetProductDescription(request->sessionId, request->productName);
    ServiceLog(LogLevel::Info, kExecutingAsync, request->name, description);
    try {
        DispatchAsyncRequest(request);
    } catch (const std::exception& error) {
        ServiceLog(LogLevel::Error, kRequestFailed, request->name, description, error.what());
        CompleteAsyncRequest(request, false);
    }
    ServiceLog(LogLevel::Info, kFinishedExecuting, request->name, description);
    {
        std::lock_guard<std::mutex> requestGuard(request->lock);
        request->ran = true;
        request->completed.notify_all();
    }

    std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
    executing.reset();
    if (stopped) {
        // Stop left a login that was still starting to its handler; nothing answers it after
        // this. It stays in loginInProgress, so that its window is closed when it ends.
        if (loginInProgress == request) {
            CompleteAsyncRequest(request, false);
        }
    } else if (!asyncQueue.vector.empty()) {
        executeNextPost.Post(hostUiDispatcher, this);
    }
}

void RequestManager::DispatchAsyncRequest(std::shared_ptr<AsyncRequest> request) {
    const std::string& name = request->name;
    if (name == kHandshake) {
        Json::Value response;
        const bool ok = HandleHandshake(request->request, response);
        CompleteAsyncRequest(request, ok, [&response](Json::Value& out) { out = std::move(response); });
    } else if (name == kGoodbye) {
        HandleGoodbye(request);
    } else if (name == kLoadLoginFromCache) {
        const bool forceReload = LenientBool(LenientMember(request->request, kForceReloadKey));
        CompleteAsyncRequest(request, InternalHandler::LoadLoginFromCache(
                                          Utf8ToWide(request->identitySessionId), forceReload));
    } else if (name == kSetProductConfig) {
        HandleSetProductConfig(request);
    } else if (name == kLogin) {
        HandleLogin(request);
    } else if (name == kLogout) {
        HandleLogout(request);
    } else {
        CompleteAsyncRequest(request, false);
    }
}

// Routes of the requests that run on the host's UI thread.

void RequestManager::RouteAsync(RequestContext& context) {
    HandleAsyncRequest(context.name, context.sessionId, StdUtil::WideToUtf8(context.identitySession),
                       context.productName, context.body, context.wantsReply, context.result,
                       context.responseBody);
}

}  // namespace Corvanta::PellixServices
