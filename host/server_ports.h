#pragma once

#include <chrono>

#include "host_options.h"

namespace PxIpcHost {

// Prints the ports this process's request and event servers published in the registry of
// running servers, waiting for the records until `deadline` (the event server publishes on
// its own thread, without a readiness flag).
void PrintServerPorts(const HostOptions& options, std::chrono::steady_clock::time_point deadline);

}  // namespace PxIpcHost
