#include "sso/sync_handlers.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "PxServicesCore/internal_handler.h"
#include "PxServicesCore/product_config.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_services_router.h"
#include "PxServicesCore/px_types.h"
#include "PxServicesCore/web_services_ui_private.h"
#include "foundation/text_utils.h"
#include "platform/win_process.h"
#include "sso/overriding_config.h"
#include "sso/product_config_json.h"
#include "sso/request_names.h"
#include "sso/service_log.h"
#include "sso/web_services_menu_item.h"

namespace Corvanta::PellixServices {

namespace {

using StdUtil::Utf8ToWideString;
using StdUtil::WideToUtf8;
using StdUtil::WideToUtf8String;

// Request body members.
constexpr const char* kDestinationUriKey = "DestinationUri";
constexpr const char* kIsEncodedKey = "IsEncoded";
constexpr const char* kWaitToGetValidTokenKey = "WaitToGetValidToken";
constexpr const char* kServerEnvironmentKey = "server";
constexpr const char* kServerKey = "Server";
constexpr const char* kCrashTypeKey = "CrashType";
constexpr const char* kCommandIdKey = "CommandId";
constexpr const char* kProxyServerKey = "ProxyServer";
constexpr const char* kPortKey = "Port";
constexpr const char* kWaitToFinishKey = "WaitToFinish";
constexpr const char* kProductLineKey = "ProductLine";
constexpr const char* kReleaseKey = "Release";
constexpr const char* kTextKey = "Text";
constexpr const char* kPxServicesEventKey = "PxServicesEvent";
constexpr const char* kClientPidKey = "ClientPid";
constexpr const char* kSetOverridingConfigKey = "SetOverridingConfig";

// Response body members.
constexpr const char* kIsLoggedInKey = "IsLoggedIn";
constexpr const char* kIsLoginValidKey = "IsLoginValid";
constexpr const char* kIsOAuth2TokenExpiredKey = "IsOAuth2TokenExpired";
constexpr const char* kSessionUriKey = "SessionUri";
constexpr const char* kProfileInfoKey = "ProfileInfo";
constexpr const char* kProfileLastUpdateTimeKey = "ProfileLastUpdateTime";
constexpr const char* kAccessTokenKey = "AccessToken";
constexpr const char* kExpiryKey = "expiry";
constexpr const char* kUserIdKey = "UserId";
constexpr const char* kUserFirstNameKey = "UserFirstName";
constexpr const char* kUserLastNameKey = "UserLastName";
constexpr const char* kUserEmailKey = "UserEmail";
constexpr const char* kAnalyticsIdKey = "AnalyticsId";
constexpr const char* kLoginExpiryDateKey = "LoginExpiryDate";
constexpr const char* kProxyPortKey = "ProxyPort";
constexpr const char* kIsLoginExpiredKey = "IsLoginExpired";
constexpr const char* kOAuth2TokenExpiryDateKey = "OAuth2TokenExpiryDate";
constexpr const char* kIsOAuth2TokenAvailableKey = "IsOAuth2TokenAvailable";
constexpr const char* kIdTokenKey = "IdToken";
constexpr const char* kIsLoginInProgressKey = "IsLoginInProgress";
constexpr const char* kSignedUrlKey = "SignedUrl";
constexpr const char* kLoginButtonMenuKey = "LoginButtonMenu";
constexpr const char* kEncryptedTextKey = "EncryptedText";
constexpr const char* kServerPidKey = "ServerPid";
constexpr const char* kServerNameKey = "ServerName";
constexpr const char* kEventServerNameKey = "EventServerName";
constexpr const char* kSessionStateKey = "SessionState";

constexpr const char* kFreezingAllThreads =
    "Freezing all the IPC handler threads in this SSO process. This SSO process won't respond "
    "to IPC messages anymore. It needs to be killed and restarted.";

// The identity core's own bound on the length of an access token it hands out.
constexpr int kAccessTokenMaxLength = 4096;

// The identity core may withhold its router; a request then fails with the general failure
// code instead of dereferencing nothing.
PxServicesRouter* RouterOrFailure(PxServicesRouter* router, Json::Value& responseBody) {
    if (router == nullptr) {
        responseBody[kStatusKey] = PxGeneralFailure;
    }
    return router;
}

// Writes "status" and gives the Result of a request that succeeds only with 1000.
bool Status(PxErrorCode status, Json::Value& responseBody) {
    responseBody[kStatusKey] = status;
    return status == PxSuccess;
}

struct WideTextDeleter {
    void operator()(wchar_t* text) const { ::operator delete(text); }
};

}  // namespace

PxServicesRouter* RouterOrFailure(RequestContext& context) {
    if (RouterOrFailure(context.router, context.responseBody) == nullptr) {
        context.result = false;
    }
    return context.router;
}

bool HandleGetSessionUri(std::wstring identitySession, const Json::Value& body, Json::Value& responseBody) {
    const std::wstring destination = Utf8ToWideString(body[kDestinationUriKey].asString());
    const bool isEncoded = body[kIsEncodedKey].asBool();
    PxServicesRouter* router = RouterOrFailure(PxServicesRouter::GetInstanceEx(), responseBody);
    if (router == nullptr) {
        return false;
    }
    std::wstring sessionUri;
    const PxErrorCode status = router->GetSessionUri(identitySession, destination, isEncoded, sessionUri);
    responseBody[kSessionUriKey] = WideToUtf8String(sessionUri);
    return Status(status, responseBody);
}

bool HandleGetProfileInfo(Json::Value& responseBody) {
    PxServicesRouter* router = RouterOrFailure(PxServicesRouter::GetInstanceEx(), responseBody);
    if (router == nullptr) {
        return false;
    }
    std::wstring profile;
    std::string lastUpdateTime;
    const PxErrorCode status = router->GetProfileInfo(profile, lastUpdateTime);
    responseBody[kProfileInfoKey] = WideToUtf8String(profile);
    responseBody[kProfileLastUpdateTimeKey] = lastUpdateTime;
    responseBody[kStatusKey] = status;
    return true;
}

bool HandleGetOAuth2AccessToken(std::wstring identitySession, const Json::Value& body, Json::Value& responseBody) {
    const bool waitForValidToken = body[kWaitToGetValidTokenKey].asBool();
    PxServicesRouter* router = RouterOrFailure(PxServicesRouter::GetInstanceEx(), responseBody);
    if (router == nullptr) {
        return false;
    }
    std::wstring token;
    std::int64_t expiry = 0;
    const PxErrorCode status =
        router->GetOAuth2AccessToken(identitySession, token, kAccessTokenMaxLength, waitForValidToken, expiry);
    responseBody[kAccessTokenKey] = WideToUtf8String(token);
    responseBody[kExpiryKey] = Json::Value(static_cast<Json::Int64>(expiry));
    return Status(status, responseBody);
}

bool HandleShowAccountSettings(std::wstring identitySession, Json::Value& responseBody) {
    PxServicesRouter* router = RouterOrFailure(PxServicesRouter::GetInstanceEx(), responseBody);
    if (router == nullptr) {
        return false;
    }
    if (!router->IsLoginValid(identitySession)) {
        return Status(PxNotLoggedIn, responseBody);
    }
    int dialogResult = 0;
    if (Status(router->ShowAccountSettings(identitySession, dialogResult), responseBody)) {
        return true;
    }
    responseBody[kErrorMessageKey] = true;
    return false;
}

bool HandleSetOverridingConfig(const Json::Value& body, Json::Value& responseBody) {
    const Json::Value object = body[kSetOverridingConfigKey];
    std::unique_ptr<BaseConfig> config = CreateOverridingConfig(object);
    if (!config) {
        return Status(PxGeneralFailure, responseBody);
    }
    PxServicesRouter* router = RouterOrFailure(PxServicesRouter::GetInstanceEx(), responseBody);
    if (router == nullptr) {
        return false;
    }
    return Status(router->SetOverridingConfig(std::move(config)), responseBody);
}

bool HandleEncrypt(const Json::Value& body, Json::Value& responseBody) {
    const std::wstring text = Utf8ToWideString(body[kTextKey].asString());
    responseBody[kEncryptedTextKey] = WideToUtf8String(InternalHandler::Encrypt(text));
    return true;
}

bool HandleRaiseEvent(std::wstring identitySession, const Json::Value& body) {
    const auto event = static_cast<PxServicesConsts::PxServicesEvent>(body[kPxServicesEventKey].asInt());
    InternalHandler::RaiseEvent(identitySession, event);
    return true;
}

bool HandleGetSessionState(Json::Value& responseBody) {
    responseBody[kSessionStateKey] = Json::Value(Json::nullValue);
    return true;
}

bool HandleExecuteApplicationFrameCommand(std::string identitySession, const Json::Value& body) {
    const std::wstring commandId = Utf8ToWideString(body[kCommandIdKey].asString());
    WebServicesUIPrivate::ExecuteCommand(identitySession, commandId);
    return true;
}

bool HandleFreezeServerProcess(std::atomic<bool>& frozen, const Json::Value& body) {
    // Read for its type check only: a "ClientPid" that is no number ends the request.
    (void)body[kClientPidKey].asInt64();
    ServiceLog(PXSDKLog::LogLevel::Warn, kFreezingAllThreads);
    frozen.store(true);
    return true;
}

bool HandlePingServer(const std::string& serverName, const std::string& eventServerName, const Json::Value& body,
                      Json::Value& responseBody) {
    // Read for its type check only, as for FreezeSSOServerProcess.
    (void)body[kClientPidKey].asInt64();
    responseBody[kServerPidKey] = static_cast<Json::Int64>(GetCurrentProcessId());
    responseBody[kServerNameKey] = serverName;
    responseBody[kEventServerNameKey] = eventServerName;
    return true;
}

void RouteIsLoggedIn(RequestContext& context) {
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.responseBody[kIsLoggedInKey] = router->IsLoggedIn(context.identitySession);
    }
}

void RouteIsLoginValid(RequestContext& context) {
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.responseBody[kIsLoginValidKey] = router->IsLoginValid(context.identitySession);
    }
}

void RouteIsOAuth2TokenExpired(RequestContext& context) {
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.responseBody[kIsOAuth2TokenExpiredKey] = router->IsOAuth2TokenExpired(context.identitySession);
    }
}

void RouteGetSessionUri(RequestContext& context) {
    context.result = HandleGetSessionUri(context.identitySession, context.body, context.responseBody);
}

void RouteGetProfileInfo(RequestContext& context) {
    context.result = HandleGetProfileInfo(context.responseBody);
}

void RouteGetOAuth2AccessToken(RequestContext& context) {
    context.result = HandleGetOAuth2AccessToken(context.identitySession, context.body, context.responseBody);
}

void RouteShowAccountSettings(RequestContext& context) {
    context.result = HandleShowAccountSettings(context.identitySession, context.responseBody);
}

void RouteGetProductConfig(RequestContext& context) {
    const int server = context.body[kServerEnvironmentKey].asInt();
    PxServicesRouter* router = RouterOrFailure(context);
    if (router == nullptr) {
        return;
    }
    ProductConfig config;
    // An unknown session or environment leaves the defaults, which are answered as they are.
    router->GetProductConfig(context.identitySession, server, config);
    Json::Value object;
    context.result = ProductConfigToJson(server, config, object);
    context.responseBody[kProductConfigKey] = std::move(object);
}

void RouteGetServer(RequestContext& context) {
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.responseBody[kServerKey] = static_cast<int>(router->GetServer());
    }
}

void RouteSetServer(RequestContext& context) {
    const auto server = static_cast<Server>(context.body[kServerKey].asInt());
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.result = Status(router->SetServer(context.identitySession, server), context.responseBody);
    }
}

void RouteGenerateVXR(RequestContext& context) {
    const auto crashType = static_cast<CrashType>(context.body[kCrashTypeKey].asInt());
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.result = Status(router->GenerateVXR(context.identitySession, crashType), context.responseBody);
    }
}

void RouteExecuteApplicationFrameCommand(RequestContext& context) {
    context.result = HandleExecuteApplicationFrameCommand(WideToUtf8(context.identitySession), context.body);
}

void RouteGetUserInfo(RequestContext& context) {
    PxServicesRouter* router = RouterOrFailure(context);
    if (router == nullptr) {
        return;
    }
    UserInformation user;
    const PxErrorCode status = router->GetUserInfo(context.identitySession, &user);
    context.result = Status(status, context.responseBody);
    if (!context.result) {
        return;
    }
    Json::Value& out = context.responseBody;
    out[kIsLoggedInKey] = user.isLoggedIn;
    out[kUserIdKey] = WideToUtf8String(user.userId);
    out[kUserFirstNameKey] = WideToUtf8String(user.firstName);
    out[kUserLastNameKey] = WideToUtf8String(user.lastName);
    out[kUserEmailKey] = WideToUtf8String(user.email);
    out[kAnalyticsIdKey] = WideToUtf8String(user.analyticsId);
    out[kUserNameKey] = WideToUtf8String(user.userName);
    out[kLoginExpiryDateKey] = Json::Value(static_cast<Json::UInt64>(user.loginExpiryDate));
}

void RouteHasProxyInfo(RequestContext& context) {
    const std::string server = context.body[kProxyServerKey].asString();
    const std::uint32_t port = context.body[kPortKey].asUInt();
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.result = Status(router->HasProxyInfo(server, port), context.responseBody);
    }
}

void RouteGetProxyInfo(RequestContext& context) {
    pxsdk_proxy_info_server proxy;
    const std::string server = context.body[kProxyServerKey].asString();
    const std::uint32_t port = context.body[kPortKey].asUInt();
    PxServicesRouter* router = RouterOrFailure(context);
    if (router == nullptr) {
        return;
    }
    context.result = Status(router->GetProxyInfo(server, port, proxy), context.responseBody);
    if (context.result) {
        Json::Value& out = context.responseBody;
        out[kProxyServerKey] = proxy.server;
        out[kUserNameKey] = proxy.userName;
        out[kPasswordKey] = proxy.password;
        out[kProxyPortKey] = Json::Value(static_cast<Json::UInt>(proxy.port));
    }
}

void RouteSetProxyInfo(RequestContext& context) {
    pxsdk_proxy_info_server proxy;
    proxy.server = context.body[kProxyServerKey].asString();
    proxy.userName = context.body[kUserNameKey].asString();
    proxy.password = context.body[kPasswordKey].asString();
    proxy.port = context.body[kPortKey].asUInt();
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.result = Status(router->SetProxyInfo(proxy), context.responseBody);
    }
}

void RouteClearProxyInfo(RequestContext& context) {
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.result = Status(router->ClearProxyInfo(), context.responseBody);
    }
}

void RouteGetLoginExpiryDate(RequestContext& context) {
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.responseBody[kLoginExpiryDateKey] =
            Json::Value(static_cast<Json::UInt64>(router->GetLoginExpiryDate()));
    }
}

void RouteIsLoginExpired(RequestContext& context) {
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.responseBody[kIsLoginExpiredKey] = router->IsLoginExpired();
    }
}

void RouteGetOAuth2AccessTokenExpiryDate(RequestContext& context) {
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.responseBody[kOAuth2TokenExpiryDateKey] =
            Json::Value(static_cast<Json::UInt64>(router->GetOAuth2AccessTokenExpiryDate(context.identitySession)));
    }
}

void RouteIsOAuth2TokenAvailable(RequestContext& context) {
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.responseBody[kIsOAuth2TokenAvailableKey] = router->IsOAuth2TokenAvailable(context.identitySession);
    }
}

void RouteRefreshOAuth2Token(RequestContext& context) {
    const bool waitToFinish = context.body[kWaitToFinishKey].asBool();
    if (PxServicesRouter* router = RouterOrFailure(context)) {
        context.result =
            Status(router->RefreshOAuth2Token(context.identitySession, waitToFinish), context.responseBody);
    }
}

void RouteGetOAuth2IdToken(RequestContext& context) {
    PxServicesRouter* router = RouterOrFailure(context);
    if (router == nullptr) {
        return;
    }
    std::wstring token;
    const PxErrorCode status = router->GetOAuth2IdToken(context.identitySession, token);
    context.responseBody[kIdTokenKey] = WideToUtf8String(token);
    context.result = Status(status, context.responseBody);
}

void RouteIsLoginInProgress(RequestContext& context) {
    // True in every state, whether or not a login dialog is open.
    context.responseBody[kIsLoginInProgressKey] = true;
}

void RouteGetLoginButtonMenu(RequestContext& context) {
    context.result = false;
    // The identity core's tree stays the identity core's: it is only read, into a copy of our
    // own that is converted and dropped here.
    IWebServicesMenuItem* menu = WebServicesUIPrivate::GetLoginButtonMenu(WideToUtf8(context.identitySession));
    if (menu == nullptr) {
        return;
    }
    const WebServicesMenuItem copy(*menu);
    context.responseBody[kLoginButtonMenuKey] = MenuItemToJson(copy);
    context.result = true;
}

void RouteGetSignedExchangeUrlForBrowser(RequestContext& context) {
    context.result = false;
    const std::wstring productLine = Utf8ToWideString(context.body[kProductLineKey].asString());
    const std::wstring release = Utf8ToWideString(context.body[kReleaseKey].asString());
    const std::unique_ptr<wchar_t, WideTextDeleter> url(WebServicesUIPrivate::GetSignedExchangeUrlForBrowser(
        WideToUtf8(context.identitySession), productLine, release));
    if (url) {
        context.responseBody[kSignedUrlKey] = WideToUtf8(url.get());
        context.result = true;
    }
}

void RouteEncrypt(RequestContext& context) {
    context.result = HandleEncrypt(context.body, context.responseBody);
}

void RouteRaiseEvent(RequestContext& context) {
    context.result = HandleRaiseEvent(context.identitySession, context.body);
}

void RoutePingSSOServer(RequestContext& context) {
    context.result = HandlePingServer(context.services.serverName, context.services.eventServerName, context.body,
                                      context.responseBody);
}

void RouteGetSessionState(RequestContext& context) {
    context.result = HandleGetSessionState(context.responseBody);
}

void RouteSetOverridingConfig(RequestContext& context) {
    context.result = HandleSetOverridingConfig(context.body, context.responseBody);
}

}  // namespace Corvanta::PellixServices
