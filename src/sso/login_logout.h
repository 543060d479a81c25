#pragma once

#include <memory>
#include <string>

#include "PxServicesCore/px_types.h"
#include "sso/async_request.h"
#include "sso/cv_sso_wrapper.h"
#include "sso/request_context.h"

// Login, logout and the product configuration. The routes run on the request-handler thread,
// the handlers on the host's UI thread; the login callbacks may come on any thread.
namespace Corvanta::PellixServices {

// Login and Logout: to the UI thread unless the login state already answers them.
void RouteLogin(RequestContext& context);
void RouteLogout(RequestContext& context);

void HandleSetProductConfig(std::shared_ptr<AsyncRequest> request);
// A login window can outlive the server: its callbacks hold the service through lifetime
// only, and do nothing once it is gone.
void HandleLogin(RequestServices& services, std::weak_ptr<void> lifetime, std::shared_ptr<AsyncRequest> request);
void HandleLogout(CvSSOWrapper& legacyBridge, std::shared_ptr<AsyncRequest> request);
void OnLoginFinished(RequestServices& services, PxErrorCode code, std::wstring first, std::wstring second);

}  // namespace Corvanta::PellixServices
