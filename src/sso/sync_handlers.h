#pragma once

#include <atomic>
#include <string>

#include <json/value.h>

#include "sso/request_context.h"

namespace Corvanta::PellixServices {

class PxServicesRouter;

// The request's router; when the identity core withholds it, the request fails with the
// general failure code ({"status": 3004}, Result false) and null is returned.
PxServicesRouter* RouterOrFailure(RequestContext& context);

// Handlers of requests answered on the request-handler thread. `identitySession` is the
// product's session towards the identity core; each handler fills `responseBody` and returns
// the request's Result. A body member of a JSON type its read cannot convert raises
// Json::Exception, which ends the request's processing.

// {"DestinationUri", "IsEncoded"} -> {"SessionUri", "status"}; the URI even on failure.
bool HandleGetSessionUri(std::wstring identitySession, const Json::Value& body, Json::Value& responseBody);
// {"ProfileInfo", "ProfileLastUpdateTime", "status"}; true whatever the status.
bool HandleGetProfileInfo(Json::Value& responseBody);
// {"WaitToGetValidToken"} -> {"AccessToken", "expiry", "status"}.
bool HandleGetOAuth2AccessToken(std::wstring identitySession, const Json::Value& body, Json::Value& responseBody);
// {"status"}, with "ErrorMessage": true when the dialog failed; 3016 without a valid login.
bool HandleShowAccountSettings(std::wstring identitySession, Json::Value& responseBody);
// {"SetOverridingConfig"} -> {"status"}; 3004 when no configuration can be made from it.
bool HandleSetOverridingConfig(const Json::Value& body, Json::Value& responseBody);
// {"Text"} -> {"EncryptedText"}.
bool HandleEncrypt(const Json::Value& body, Json::Value& responseBody);
// {"PxServicesEvent"}; answers nothing.
bool HandleRaiseEvent(std::wstring identitySession, const Json::Value& body);
// {"SessionState": null}.
bool HandleGetSessionState(Json::Value& responseBody);
// {"CommandId"}; answers nothing. The session is in UTF-8 here.
bool HandleExecuteApplicationFrameCommand(std::string identitySession, const Json::Value& body);
// {"ClientPid"}; sets frozen, after which every request parks its handler thread for good.
bool HandleFreezeServerProcess(std::atomic<bool>& frozen, const Json::Value& body);
// {"ClientPid"} -> {"ServerPid", "ServerName", "EventServerName"}.
bool HandlePingServer(const std::string& serverName, const std::string& eventServerName, const Json::Value& body,
                      Json::Value& responseBody);

// Routes answered on the request-handler thread, each through the handler of its name.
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

}  // namespace Corvanta::PellixServices
