#pragma once

#include <optional>
#include <string>

namespace PxIpcHost {

// What the example host is told on its command line.
struct HostOptions {
    std::string serverName = "PxSSOServer";
    std::string eventServerName = "PxSSOEventServer";
    std::string processName = "pxipc-host";
    int threads = 0;                  // 0: the server's default
    std::string identityFile;         // empty: the identity core's own defaults
    unsigned int idleExitSeconds = 0; // 0: never quit for being idle
    unsigned int readyTimeoutSeconds = 10;
    bool help = false;
};

extern const char* const kUsage;

// The options, or nothing with `error` set.
std::optional<HostOptions> ParseHostOptions(int argc, char** argv, std::string& error);

}  // namespace PxIpcHost
