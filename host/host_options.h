#pragma once

#include <optional>
#include <string>

namespace PxIpcHost {

// What the example host is told on its command line.
struct HostOptions {
    std::string serverName = "PxSSOServer";
    std::string eventServerName = "PxSSOEventServer";
    std::string processName = "pxipc-host";
    int threads = 0;                   // 0: the server's default; at most kMaxThreads
    std::string identityFile;          // empty: the identity core's own defaults
    unsigned int idleExitSeconds = 0;  // 0: never quit for being idle
    // Outlasts the registry lock's recovery from a dead holder: 10 s of waiting, then up to
    // 10 s on a fresh lock file.
    unsigned int readyTimeoutSeconds = 30;
    bool help = false;
};

// More request-handler threads than this serve no desktop better; they only cost memory.
inline constexpr int kMaxThreads = 64;

extern const char* const kUsage;

// The options, or nothing with `error` set.
std::optional<HostOptions> ParseHostOptions(int argc, char** argv, std::string& error);

}  // namespace PxIpcHost
