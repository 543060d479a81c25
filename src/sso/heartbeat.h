#pragma once

#include <string>

#include "sso/product_sessions.h"
#include "sso/request_context.h"

// HeartBeat: passes the beat on and, at a session's first one, checks the code signature of
// the session's executable; a refused executable is only logged. Request-handler thread.
namespace Corvanta::PellixServices {

void RouteHeartBeat(RequestContext& context);
bool HandleHeartBeat(ProductSessions& sessions, std::wstring sessionId);
// True when the executable (empty: nothing to check) is signed by an accepted publisher;
// description receives the signer's name and serial number when there is a signer.
bool CheckClientBinary(const std::wstring& path, std::string& description);

}  // namespace Corvanta::PellixServices
