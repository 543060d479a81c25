#include "sso/host_ui_requests.h"

#include <cstdint>

#include "PxServicesCore/internal_handler.h"
#include "PxServicesCore/px_types.h"
#include "foundation/json_text.h"
#include "foundation/text_utils.h"
#include "sso/lenient_json.h"
#include "sso/request_names.h"
#include "sso/service_log.h"
#include "transport/message_log.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;
using StdUtil::Utf8ToWide;

namespace {

constexpr const char* kHandlingAsync = "Handling request %1% asynchronously from product %2%\n %3%";
constexpr const char* kWaitingAsync = "Waiting %1% for asynchronous request %2% from product %3% to finish";
constexpr const char* kFinishedWaiting = "Finished waiting for asynchronous request %1% from product %2%";

constexpr int64_t kDefaultLimitMs = 15'000;
constexpr int64_t kLogoutLimitMs = 45'000;
constexpr int64_t kCredentialLoginLimitMs = 120'000;
constexpr int64_t kInteractiveLoginLimitMs = 2'147'483'647'000;
// How long a waiter gives a request that its handler is running when its limit has passed:
// the handler's answer is the true one, and completing it wakes the waiter at once.
constexpr int64_t kRunningHandlerGraceMs = 15;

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

}  // namespace

void HandleAsyncRequest(RequestServices& services, std::string name, std::string sessionId,
                        std::string identitySessionId, std::string productName, const Json::Value& body,
                        bool wantsReply, bool& result, Json::Value& response) {
    ProductSessions& sessions = services.sessions;
    RequestQueue& queue = services.queue;
    const std::string description = sessions.GetProductDescription(sessionId, productName);
    ServiceLog(LogLevel::Info, kHandlingAsync, name, description, Ipc::MaskedJsonForLog(body));
    result = false;

    auto request = std::make_shared<AsyncRequest>();
    request->name = name;
    request->sessionId = sessionId;
    request->identitySessionId = identitySessionId;
    request->request = body;
    request->wantsReply = wantsReply;
    request->productName = productName;
    if (!queue.Enqueue(request, description)) {
        return;
    }

    const int64_t limitMs = ChooseWaitLimit(name, body);

    bool finished = false;
    {
        // A request that wants no reply is waited for as well, until the UI thread has run it:
        // the transport reads the connection's next frame only once this returns, so a product
        // that floods the UI thread is held back by its own socket.
        const RequestQueue::WaitingHandler waiting(queue);
        ServiceLog(LogLevel::Debug, kWaitingAsync, StdUtil::FormatDuration(limitMs), name, description);
        finished = WaitForAsyncRequest(request, limitMs, !wantsReply);
        // A request that its handler is carrying out right now cannot be taken back: its
        // handler's answer is the true one, and completing it wakes this thread.
        while (!finished && !queue.Withdraw(request)) {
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
            std::shared_ptr<ConnectedClient> client;
            sessions.Find(sessionId, client);
            sessions.OnGoodbye(client);
        }
        sessions.RemoveDeadProducts();
    } else if (name == kLogin && wantsReply) {
        // A session that said Goodbye while this login was open leaves now that it is over.
        sessions.RemoveDeadProducts();
    }
}

void RouteAsync(RequestContext& context) {
    HandleAsyncRequest(context.services, context.name, context.sessionId, StdUtil::WideToUtf8(context.identitySession),
                       context.productName, context.body, context.wantsReply, context.result, context.responseBody);
}

}  // namespace Corvanta::PellixServices
