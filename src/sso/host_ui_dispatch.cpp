#include "sso/host_ui_dispatch.h"

#include <exception>
#include <utility>

#include "PxServicesCore/internal_handler.h"
#include "foundation/text_utils.h"
#include "sso/lenient_json.h"
#include "sso/login_logout.h"
#include "sso/request_names.h"
#include "sso/service_log.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;
using StdUtil::Utf8ToWide;

namespace {

constexpr const char* kExecutingAsync = "Executing asynchronous request %1% from product %2% in main thread";
constexpr const char* kFinishedExecuting =
    "Finished executing asynchronous request %1% from product %2% in main thread";
constexpr const char* kRequestFailed = "Asynchronous request %1% from product %2% failed: %3%";

constexpr const char* kForceReloadKey = "ForceReload";

void HandleGoodbye(ProductSessions& sessions, std::shared_ptr<AsyncRequest> request) {
    std::shared_ptr<ConnectedClient> client;
    sessions.Find(request->sessionId, client);
    CompleteAsyncRequest(request, client ? sessions.OnGoodbye(client) : false);
}

void DispatchAsyncRequest(RequestServices& services, const std::weak_ptr<void>& lifetime,
                          std::shared_ptr<AsyncRequest> request) {
    const std::string& name = request->name;
    if (name == kHandshake) {
        Json::Value response;
        const bool ok = services.sessions.HandleHandshake(request->request, response);
        CompleteAsyncRequest(request, ok, [&response](Json::Value& out) { out = std::move(response); });
    } else if (name == kGoodbye) {
        HandleGoodbye(services.sessions, request);
    } else if (name == kLoadLoginFromCache) {
        const bool forceReload = LenientBool(LenientMember(request->request, kForceReloadKey));
        CompleteAsyncRequest(request,
                             InternalHandler::LoadLoginFromCache(Utf8ToWide(request->identitySessionId), forceReload));
    } else if (name == kSetProductConfig) {
        HandleSetProductConfig(request);
    } else if (name == kLogin) {
        HandleLogin(services, lifetime, request);
    } else if (name == kLogout) {
        HandleLogout(services.legacyBridge, request);
    } else {
        CompleteAsyncRequest(request, false);
    }
}

}  // namespace

void ExecuteNextAsyncRequest(RequestServices& services, std::weak_ptr<void> lifetime) {
    const std::shared_ptr<AsyncRequest> request = services.queue.TakeNext();
    if (!request) {
        return;
    }

    const std::string description = services.sessions.GetProductDescription(request->sessionId, request->productName);
    ServiceLog(LogLevel::Info, kExecutingAsync, request->name, description);
    try {
        DispatchAsyncRequest(services, lifetime, request);
    } catch (const std::exception& error) {
        ServiceLog(LogLevel::Error, kRequestFailed, request->name, description, error.what());
        CompleteAsyncRequest(request, false);
    }
    ServiceLog(LogLevel::Info, kFinishedExecuting, request->name, description);
    services.queue.Ran(request);
}

}  // namespace Corvanta::PellixServices
