#pragma once

#include <string>

#include <json/value.h>

#include "sso/request_context.h"

// The handler thread's side of the requests that run on the host's UI thread.
namespace Corvanta::PellixServices {

// Queues the request for the UI thread and waits for it within the request's limit (result
// false and response untouched when it is not finished in time); a request that wants no
// reply is waited for only until the UI thread has run it.
void HandleAsyncRequest(RequestServices& services, std::string name, std::string sessionId,
                        std::string identitySessionId, std::string productName, const Json::Value& body,
                        bool wantsReply, bool& result, Json::Value& response);

// Handshake, Goodbye, LoadLoginFromCache and SetProductConfig: straight to the UI thread.
void RouteAsync(RequestContext& context);

}  // namespace Corvanta::PellixServices
