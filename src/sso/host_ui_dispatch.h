#pragma once

#include <memory>

#include "sso/request_context.h"

// The host's UI thread's side of the requests queued for it.
namespace Corvanta::PellixServices {

// UI thread: runs the next queued request, unless one is running; lifetime holds the service
// for the callbacks of a login window.
void ExecuteNextAsyncRequest(RequestServices& services, std::weak_ptr<void> lifetime);

}  // namespace Corvanta::PellixServices
