#pragma once

#include <string>

#include <json/value.h>

namespace Corvanta::PellixServices {

class PxServicesRouter;
struct RequestContext;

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
bool HandleGetOAuth2AccessToken(std::wstring identitySession, const Json::Value& body,
                                Json::Value& responseBody);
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

}  // namespace Corvanta::PellixServices
