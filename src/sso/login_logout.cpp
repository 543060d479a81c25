#include "sso/login_logout.h"

#include "CvSSOServices/web_services_manager.h"
#include "PxServicesCore/product_config.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_services_router.h"
#include "PxServicesCore/px_types.h"
#include "PxServicesCore/web_services_ui_private.h"
#include "foundation/text_utils.h"
#include "sso/host_ui_requests.h"
#include "sso/host_ui_work.h"
#include "sso/legacy_sso_sync.h"
#include "sso/lenient_json.h"
#include "sso/product_config_json.h"
#include "sso/request_names.h"
#include "sso/service_log.h"
#include "sso/sync_handlers.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;
using StdUtil::Utf8ToWide;

namespace {

constexpr const char* kIgnoringLogin = "Ignoring login request. Already logged in.";
constexpr const char* kIgnoringLogout = "Ignoring logout request. Not logged in.";
constexpr const char* kLoginModeSet = "LoginMode is set: %1%";
constexpr const char* kLoginModeDefault = "LoginMode is not set and using default: %1%";

constexpr const char* kCanceledKey = "CanceledByAnotherProcess";
constexpr const char* kParentWindowKey = "ParentWindow";
constexpr const char* kShowDialogKey = "ShowDialogDuringAutoLogin";
constexpr const char* kOthersKey = "Others";

constexpr int32_t kDefaultLoginMode = 0;

void SetStatus(Json::Value& response, PxErrorCode status) {
    response[kStatusKey] = status;
}

bool LegacyLoggedIn() {
    WebServices::WebServicesManager* manager = WebServices::WebServicesManager::GetInstance();
    return manager != nullptr && manager->IsLoggedIn();
}

void CompleteLoginRequest(std::shared_ptr<AsyncRequest> request, const LoginParams& params, bool outcome) {
    const PxErrorCode status = params.status;
    CompleteAsyncRequest(request, outcome, [status](Json::Value& response) { SetStatus(response, status); });
}

}  // namespace

void RouteLogin(RequestContext& context) {
    PxServicesRouter* router = RouterOrFailure(context);
    if (router == nullptr) {
        return;
    }
    if (router->IsLoginValid(context.identitySession)) {
        ServiceLog(LogLevel::Info, kIgnoringLogin);
        SetStatus(context.responseBody, PxSuccess);
        context.result = false;
        return;
    }
    RouteAsync(context);
}

void RouteLogout(RequestContext& context) {
    PxServicesRouter* router = RouterOrFailure(context);
    if (router == nullptr) {
        return;
    }
    if (!router->IsLoggedIn(context.identitySession)) {
        ServiceLog(LogLevel::Info, kIgnoringLogout);
        SetStatus(context.responseBody, PxNotLoggedIn);
        context.result = false;
        return;
    }
    RouteAsync(context);
}

void HandleSetProductConfig(std::shared_ptr<AsyncRequest> request) {
    ProductConfig config;
    int server = 0;
    PxErrorCode status = PxGeneralFailure;
    PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
    // Read as {}, a missing configuration would replace environment 0's with an empty one.
    const Json::Value& member = LenientMember(request->request, kProductConfigKey);
    if (!member.isNull() && ProductConfigFromJson(member, server, config) && router) {
        status = router->SetProductConfig(Utf8ToWide(request->identitySessionId), server, config);
    }
    CompleteAsyncRequest(request, status == PxSuccess,
                         [status](Json::Value& response) { SetStatus(response, status); });
}

void HandleLogin(RequestServices& services, std::weak_ptr<void> lifetime, std::shared_ptr<AsyncRequest> request) {
    const Json::Value& body = request->request;
    LoginParams params;
    params.ParentWindow = LenientInt64(LenientMember(body, kParentWindowKey));
    const Json::Value& loginMode = LenientMember(body, kLoginModeKey);
    if (IsLenientInt32(loginMode)) {
        params.LoginMode = LenientInt32(loginMode);
        ServiceLog(LogLevel::Info, kLoginModeSet, params.LoginMode);
    } else {
        params.LoginMode = kDefaultLoginMode;
        ServiceLog(LogLevel::Info, kLoginModeDefault, kDefaultLoginMode);
    }
    params.status = PxGeneralFailure;
    params.ShowDialogDuringAutoLogin = LenientBool(LenientMember(body, kShowDialogKey));
    params.session = Utf8ToWide(request->identitySessionId);
    params.UserName = Utf8ToWide(LenientText(LenientMember(body, kUserNameKey)));
    params.Password = Utf8ToWide(LenientText(LenientMember(body, kPasswordKey)));
    params.Others = Utf8ToWide(LenientText(LenientMember(body, kOthersKey)));
    // A login window can outlive the server: its callbacks then find no service and do nothing.
    RequestServices* const target = &services;
    params.onLoginFinished = [lifetime, target](PxErrorCode code, std::wstring first, std::wstring second) {
        if (const auto alive = lifetime.lock()) {
            OnLoginFinished(*target, code, std::move(first), std::move(second));
        }
    };
    params.onShowErrorDialog = [lifetime, target](bool) {
        if (const auto alive = lifetime.lock()) {
            target->queue.PostWork(HostUiShowErrorDialog, L"", false);
        }
    };
    params.onShowWarningDialog = [lifetime, target](bool) {
        if (const auto alive = lifetime.lock()) {
            target->queue.PostWork(HostUiShowWarningDialog, L"", false);
        }
    };

    PxServicesRouter* router = PxServicesRouter::GetInstanceEx();

    RequestQueue& queue = services.queue;
    const std::shared_ptr<AsyncRequest> previous = queue.TakeLogin();
    if (previous) {
        CompleteAsyncRequest(previous, false, [](Json::Value& response) { response[kCanceledKey] = true; });
    }

    if (!router) {
        CompleteLoginRequest(request, params, false);
        return;
    }
    if (!queue.OpenLogin(request)) {
        CompleteLoginRequest(request, params, false);
        return;
    }
    router->SetHostApplicationWindow(params.session, static_cast<uint64_t>(params.ParentWindow));

    bool ok = WebServicesUIPrivate::LoginModeless(&params);
    if (!ok) {
        ok = router->IsLoginValid(params.session);
        queue.CloseLogin(request);
        CompleteLoginRequest(request, params, ok);
        return;
    }
    if (params.status == PxSuccess) {
        // The login window stays open; OnLoginFinished completes the request.
        return;
    }
    if (params.status == PxModelessLoginSucceeded) {
        params.status = PxSuccess;
    }
    CompleteLoginRequest(request, params, true);
}

void OnLoginFinished(RequestServices& services, PxErrorCode code, std::wstring, std::wstring second) {
    const std::shared_ptr<AsyncRequest> request = services.queue.TakeLogin();
    if (!request) {
        return;
    }
    // Answered first, so that no waiter can give up on it in between: a login whose product
    // was already told "failed" is not carried out as a success.
    bool succeeded = code == PxSuccess;
    if (!CompleteAsyncRequest(request, succeeded, [code](Json::Value& response) { SetStatus(response, code); })) {
        std::lock_guard<std::mutex> requestGuard(request->lock);
        succeeded = succeeded && request->result;
    }
    services.queue.PostWork(HostUiCloseLoginDialog, second, succeeded);
    if (succeeded && LegacyLoggedIn()) {
        // Another user signed in here: the older product must not keep its own.
        PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
        UserInformation user;
        if (router && router->GetUserInfo(L"", &user) == PxSuccess &&
            user.userId != GetLegacyUserId(services.legacyBridge)) {
            services.legacyBridge.Logout();
        }
    }
}

void HandleLogout(CvSSOWrapper& legacyBridge, std::shared_ptr<AsyncRequest> request) {
    const int32_t flags = LenientInt32(LenientMember(request->request, kFlagsKey));
    const std::wstring session = Utf8ToWide(request->identitySessionId);
    PxErrorCode status = PxGeneralFailure;
    PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
    if (router && router->IsLoggedIn(session)) {
        status = router->Logout(session, static_cast<pxsdk_logout_flags>(flags));
        if (status == PxSuccess && LegacyLoggedIn()) {
            legacyBridge.Logout();
        }
    }
    CompleteAsyncRequest(request, status == PxSuccess,
                         [status](Json::Value& response) { SetStatus(response, status); });
}

}  // namespace Corvanta::PellixServices
