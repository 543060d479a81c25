#include "sso/request_routes.h"

#include <algorithm>

#include "PxServicesCore/px_types.h"
#include "foundation/text_utils.h"
#include "sso/heartbeat.h"
#include "sso/host_ui_requests.h"
#include "sso/login_logout.h"
#include "sso/product_key.h"
#include "sso/request_names.h"
#include "sso/service_log.h"
#include "sso/sync_handlers.h"

namespace Corvanta::PellixServices {

namespace {

constexpr const char* kUnknownRequest = "Unknown request '%1%' received from product %2%:%3%:%4%:%5%";

}  // namespace

// The request names that products send, and who answers each. A name missing here is
// answered as an unknown request.
const std::vector<RequestRoute>& Routes() {
    static const std::vector<RequestRoute> routes = {
        {"Handshake", &RouteAsync},
        {"Goodbye", &RouteAsync},
        {"LoadLoginFromCache", &RouteAsync},
        {"SetProductConfig", &RouteAsync},
        {"Login", &RouteLogin},
        {"Logout", &RouteLogout},
        {"IsLoggedIn", &RouteIsLoggedIn},
        {"IsLoginValid", &RouteIsLoginValid},
        {"IsOAuth2TokenExpired", &RouteIsOAuth2TokenExpired},
        {"GetSessionUri", &RouteGetSessionUri},
        {"GetProfileInfo", &RouteGetProfileInfo},
        {"GetOAuth2AccessToken", &RouteGetOAuth2AccessToken},
        {"ShowAccountSettings", &RouteShowAccountSettings},
        {"GetProductConfig", &RouteGetProductConfig},
        {"GetServer", &RouteGetServer},
        {"SetServer", &RouteSetServer},
        {"GenerateVXR", &RouteGenerateVXR},
        {"ExecuteApplicationFrameCommand", &RouteExecuteApplicationFrameCommand},
        {"GetUserInfo", &RouteGetUserInfo},
        {"HeartBeat", &RouteHeartBeat},
        {"HasProxyInfo", &RouteHasProxyInfo},
        {"GetProxyInfo", &RouteGetProxyInfo},
        {"SetProxyInfo", &RouteSetProxyInfo},
        {"ClearProxyInfo", &RouteClearProxyInfo},
        {"GetLoginExpiryDate", &RouteGetLoginExpiryDate},
        {"IsLoginExpired", &RouteIsLoginExpired},
        {"GetOAuth2AccessTokenExpiryDate", &RouteGetOAuth2AccessTokenExpiryDate},
        {"IsOAuth2TokenAvailable", &RouteIsOAuth2TokenAvailable},
        {"RefreshOAuth2Token", &RouteRefreshOAuth2Token},
        {"GetOAuth2IdToken", &RouteGetOAuth2IdToken},
        {"IsLoginInProgress", &RouteIsLoginInProgress},
        {"GetLoginButtonMenu", &RouteGetLoginButtonMenu},
        {"GetSignedExchangeUrlForBrowser", &RouteGetSignedExchangeUrlForBrowser},
        {"Encrypt", &RouteEncrypt},
        {"RaiseEvent", &RouteRaiseEvent},
        {"PingSSOServer", &RoutePingSSOServer},
        {"FreezeSSOServerProcess", &RouteFreezeSSOServerProcess},
        {"GetSessionState", &RouteGetSessionState},
        {"GetProductInformation", &RouteGetProductInformation},
        {"SetOverridingConfig", &RouteSetOverridingConfig},
    };
    return routes;
}

const RequestRoute* FindRoute(const std::string& name) {
    const auto& routes = Routes();
    const auto found =
        std::find_if(routes.begin(), routes.end(), [&name](const RequestRoute& route) { return name == route.name; });
    return found == routes.end() ? nullptr : &*found;
}

void RouteGetProductInformation(RequestContext&) {}

void RouteFreezeSSOServerProcess(RequestContext& context) {
    context.result = HandleFreezeServerProcess(context.services.frozen, context.body);
}

void RouteUnknown(RequestContext& context) {
    const ConnectedClient none;
    const ConnectedClient& client = context.client ? *context.client : none;
    ServiceLog(PXSDKLog::LogLevel::Warn,
               FormatLine(kUnknownRequest, context.name, StdUtil::WideToUtf8(context.identitySession),
                          ExecutableStem(client.executableFile), client.pid, client.sessionId));
    context.responseBody[kStatusKey] = PxUnknownRequest;
    context.result = false;
}

}  // namespace Corvanta::PellixServices
