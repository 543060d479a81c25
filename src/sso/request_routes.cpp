#include <algorithm>

#include "PxServicesCore/px_types.h"
#include "foundation/text_utils.h"
#include "sso/product_key.h"
#include "sso/request_manager.h"
#include "sso/request_names.h"
#include "sso/service_log.h"

namespace Corvanta::PellixServices {

namespace {

constexpr const char* kUnknownRequest = "Unknown request '%1%' received from product %2%:%3%:%4%:%5%";

}  // namespace

// The request names that products send, and who answers each. A name missing here is
// answered as an unknown request.
const std::vector<RequestRoute>& RequestManager::Routes() {
    static const std::vector<RequestRoute> routes = {
        {"Handshake", &RequestManager::RouteAsync},
        {"Goodbye", &RequestManager::RouteAsync},
        {"LoadLoginFromCache", &RequestManager::RouteAsync},
        {"SetProductConfig", &RequestManager::RouteAsync},
        {"Login", &RequestManager::RouteLogin},
        {"Logout", &RequestManager::RouteLogout},
        {"IsLoggedIn", &RequestManager::RouteIsLoggedIn},
        {"IsLoginValid", &RequestManager::RouteIsLoginValid},
        {"IsOAuth2TokenExpired", &RequestManager::RouteIsOAuth2TokenExpired},
        {"GetSessionUri", &RequestManager::RouteGetSessionUri},
        {"GetProfileInfo", &RequestManager::RouteGetProfileInfo},
        {"GetOAuth2AccessToken", &RequestManager::RouteGetOAuth2AccessToken},
        {"ShowAccountSettings", &RequestManager::RouteShowAccountSettings},
        {"GetProductConfig", &RequestManager::RouteGetProductConfig},
        {"GetServer", &RequestManager::RouteGetServer},
        {"SetServer", &RequestManager::RouteSetServer},
        {"GenerateVXR", &RequestManager::RouteGenerateVXR},
        {"ExecuteApplicationFrameCommand", &RequestManager::RouteExecuteApplicationFrameCommand},
        {"GetUserInfo", &RequestManager::RouteGetUserInfo},
        {"HeartBeat", &RequestManager::RouteHeartBeat},
        {"HasProxyInfo", &RequestManager::RouteHasProxyInfo},
        {"GetProxyInfo", &RequestManager::RouteGetProxyInfo},
        {"SetProxyInfo", &RequestManager::RouteSetProxyInfo},
        {"ClearProxyInfo", &RequestManager::RouteClearProxyInfo},
        {"GetLoginExpiryDate", &RequestManager::RouteGetLoginExpiryDate},
        {"IsLoginExpired", &RequestManager::RouteIsLoginExpired},
        {"GetOAuth2AccessTokenExpiryDate", &RequestManager::RouteGetOAuth2AccessTokenExpiryDate},
        {"IsOAuth2TokenAvailable", &RequestManager::RouteIsOAuth2TokenAvailable},
        {"RefreshOAuth2Token", &RequestManager::RouteRefreshOAuth2Token},
        {"GetOAuth2IdToken", &RequestManager::RouteGetOAuth2IdToken},
        {"IsLoginInProgress", &RequestManager::RouteIsLoginInProgress},
        {"GetLoginButtonMenu", &RequestManager::RouteGetLoginButtonMenu},
        {"GetSignedExchangeUrlForBrowser", &RequestManager::RouteGetSignedExchangeUrlForBrowser},
        {"Encrypt", &RequestManager::RouteEncrypt},
        {"RaiseEvent", &RequestManager::RouteRaiseEvent},
        {"PingSSOServer", &RequestManager::RoutePingSSOServer},
        {"FreezeSSOServerProcess", &RequestManager::RouteFreezeSSOServerProcess},
        {"GetSessionState", &RequestManager::RouteGetSessionState},
        {"GetProductInformation", &RequestManager::RouteGetProductInformation},
        {"SetOverridingConfig", &RequestManager::RouteSetOverridingConfig},
    };
    return routes;
}

const RequestRoute* RequestManager::FindRoute(const std::string& name) {
    const auto& routes = Routes();
    const auto found = std::find_if(routes.begin(), routes.end(),
                                    [&name](const RequestRoute& route) { return name == route.name; });
    return found == routes.end() ? nullptr : &*found;
}

void RequestManager::RouteGetProductInformation(RequestContext&) {}

void RequestManager::RouteFreezeSSOServerProcess(RequestContext& context) {
    context.result = HandleFreezeServerProcess(context.identitySession, context.body);
}

void RequestManager::RouteUnknown(RequestContext& context) {
    const ConnectedClient none;
    const ConnectedClient& client = context.client ? *context.client : none;
    ServiceLog(PXSDKLog::LogLevel::Warn,
               FormatLine(kUnknownRequest, context.name, StdUtil::WideToUtf8(context.identitySession),
                          ExecutableStem(client.executableFile), client.pid, client.sessionId));
    context.responseBody[kStatusKey] = PxUnknownRequest;
    context.result = false;
}

}  // namespace Corvanta::PellixServices
