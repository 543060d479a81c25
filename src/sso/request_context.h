#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <json/value.h>

#include "sso/connected_client.h"
#include "sso/cv_sso_wrapper.h"
#include "sso/product_sessions.h"
#include "sso/request_queue.h"

namespace Corvanta::PellixServices {

class PxServicesRouter;

// What the routes and the work on the host's UI thread may use of the request service.
// Its parts are owned by the service and state their own thread rules.
struct RequestServices {
    ProductSessions& sessions;
    RequestQueue& queue;
    CvSSOWrapper& legacyBridge;
    const std::string& serverName;
    const std::string& eventServerName;
    // Once set, every later request parks its handler thread for good.
    std::atomic<bool>& frozen;
};

// What one request carries from HandleRequest into its route, and what the route answers.
struct RequestContext {
    RequestContext(RequestServices& services, const std::string& name, const std::string& sessionId,
                   const Json::Value& body, bool wantsReply)
        : services(services), name(name), sessionId(sessionId), body(body), wantsReply(wantsReply) {}

    RequestServices& services;
    const std::string& name;
    const std::string& sessionId;
    const Json::Value& body;
    bool wantsReply;
    // Empty for a Handshake, which has no session yet.
    std::shared_ptr<ConnectedClient> client;
    // The session argument of the identity core's operations.
    std::wstring identitySession;
    std::string productName;
    std::string executableFile;
    PxServicesRouter* router = nullptr;
    bool result = true;
    // Sent as {} when a route leaves it null.
    Json::Value responseBody;
};

}  // namespace Corvanta::PellixServices
