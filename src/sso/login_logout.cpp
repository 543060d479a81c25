#include "CvSSOServices/web_services_manager.h"
#include "PxServicesCore/product_config.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_services_router.h"
#include "PxServicesCore/px_types.h"
#include "PxServicesCore/web_services_ui_private.h"
#include "foundation/text_utils.h"
#include "sso/host_ui_work.h"
#include "sso/lenient_json.h"
#include "sso/product_config_json.h"
#include "sso/request_manager.h"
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

}  // namespace

void RequestManager::RouteLogin(RequestContext& context) {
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

void RequestManager::RouteLogout(RequestContext& context) {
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

void RequestManager::HandleSetProductConfig(std::shared_ptr<AsyncRequest> request) {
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

void RequestManager::HandleLogin(std::shared_ptr<AsyncRequest> request) {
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
    // A login window can outlive the server: its callbacks then find no manager and do nothing.
    const std::weak_ptr<RequestManager> self = weak_from_this();
    params.onLoginFinished = [self](PxErrorCode code, std::wstring first, std::wstring second) {
        if (const auto manager = self.lock()) {
            manager->OnLoginFinished(code, std::move(first), std::move(second));
        }
    };
    params.onShowErrorDialog = [self](bool flag) {
        if (const auto manager = self.lock()) {
            manager->PostShowErrorDialog(flag);
        }
    };
    params.onShowWarningDialog = [self](bool flag) {
        if (const auto manager = self.lock()) {
            manager->PostShowWarningDialog(flag);
        }
    };

    PxServicesRouter* router = PxServicesRouter::GetInstanceEx();

    std::shared_ptr<AsyncRequest> previous;
    {
        std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
        previous.swap(loginInProgress);
    }
    if (previous) {
        CompleteAsyncRequest(previous, false, [](Json::Value& response) { response[kCanceledKey] = true; });
    }

    if (!router) {
        CompleteLoginRequest(request, params, false);
        return;
    }
    bool opens = false;
    {
        std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
        // After Stop nobody is left to hear how a login window ends: none opens.
        if (!stopped) {
            loginInProgress = request;
            opens = true;
        }
    }
    if (!opens) {
        CompleteLoginRequest(request, params, false);
        return;
    }
    router->SetHostApplicationWindow(params.session, static_cast<uint64_t>(params.ParentWindow));

    bool ok = WebServicesUIPrivate::LoginModeless(&params);
    if (!ok) {
        ok = router->IsLoginValid(params.session);
        {
            std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
            if (loginInProgress == request) {
                loginInProgress.reset();
            }
        }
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

void RequestManager::CompleteLoginRequest(std::shared_ptr<AsyncRequest> request,
                                          const LoginParams& params, bool outcome) {
    const PxErrorCode status = params.status;
    CompleteAsyncRequest(request, outcome,
                         [status](Json::Value& response) { SetStatus(response, status); });
}

void RequestManager::OnLoginFinished(PxErrorCode code, std::wstring, std::wstring second) {
    std::shared_ptr<AsyncRequest> request;
    {
        std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
        request.swap(loginInProgress);
    }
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
    PostHostUiWorkItem(hostUiDispatcher, this, HostUiCloseLoginDialog, second, succeeded);
    if (succeeded && LegacyLoggedIn()) {
        // Another user signed in here: the older product must not keep its own.
        PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
        UserInformation user;
        if (router && router->GetUserInfo(L"", &user) == PxSuccess && user.userId != GetLegacyUserId()) {
            legacyBridge.Logout();
        }
    }
}

void RequestManager::PostShowErrorDialog(bool) {
    PostHostUiWorkItem(hostUiDispatcher, this, HostUiShowErrorDialog, L"", false);
}

void RequestManager::PostShowWarningDialog(bool) {
    PostHostUiWorkItem(hostUiDispatcher, this, HostUiShowWarningDialog, L"", false);
}

void RequestManager::HandleLogout(std::shared_ptr<AsyncRequest> request) {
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
