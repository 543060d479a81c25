#pragma once

#include <string>

#include <json/value.h>

#include "foundation/ilogger.h"
#include "security/icryptor.h"

namespace Corvanta::PellixServices {

// True for the request names whose payload must carry the product's RSA signature:
// "Handshake", "GetSessionUri", "GetProxyInfo", "SetProxyInfo", "Login", "Logout",
// "FreezeSSOServerProcess" (compared case-sensitively).
bool IsSignedRequest(std::string name);

// Decodes one request envelope and checks it, in this order: non-empty text, JSON syntax,
// a timestamp within 60 seconds of the clock, and for signed names the signature over the
// payload as JsonToString writes it. messageId is filled as soon as it is read, so a refused
// request can still be named. error is set for every refusal except a signature failure,
// which is written to log instead. A signed name without a verifier is always refused.
// parsed, when given, receives the whole envelope of a refused request as read (null when the
// text is not JSON), so that it can be logged without reading it again; a decoded request
// leaves it untouched. Never throws.
bool DecodeRequest(const std::string& text, std::string& sessionId, std::string& messageId, Json::Value& body,
                   std::string& error, ICryptor* verifier, PXSDKLog::ILogger* log, Json::Value* parsed = nullptr);

// Writes {"Body", "Result", "Type": "response"} into out (replacing it); a null body is
// sent as an empty object. Always true.
bool EncodeResponse(bool result, const Json::Value& body, std::string& out);

}  // namespace Corvanta::PellixServices
