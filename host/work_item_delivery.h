#pragma once

#include "PxIPCServer/sso_server.h"

namespace PxIpcHost {

// Runs on the UI thread for each HostUiWorkMessage: takes the waiting items under the
// dispatcher's lock, releases it, then delivers each item once, in queue order.
void DeliverWorkItems(Corvanta::PellixServices::HostUiDispatcher& dispatcher);

}  // namespace PxIpcHost
