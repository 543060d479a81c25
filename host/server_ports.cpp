#include "server_ports.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "registry/ipc_server_info_shared_memory.h"

namespace PxIpcHost {

using Corvanta::Ipc::IpcServerInfoSharedMemory;

namespace {

std::optional<unsigned int> FindPort(const std::vector<IpcServerInfoSharedMemory::IpcServerInfo>& records,
                                     const std::string& serverName, const std::string& processName) {
    const auto pid = static_cast<std::uint64_t>(getpid());
    for (const auto& record : records) {
        if (record.processId == pid && record.ServerName() == serverName && record.ProcessName() == processName &&
            record.port != 0) {
            return record.port;
        }
    }
    return std::nullopt;
}

}  // namespace

void PrintServerPorts(const HostOptions& options, std::chrono::steady_clock::time_point deadline) {
    IpcServerInfoSharedMemory registry(IpcServerInfoSharedMemory::kRegistryName, nullptr);
    std::optional<unsigned int> requestPort;
    std::optional<unsigned int> eventPort;
    for (;;) {
        const auto records = registry.ReadServerInfos();
        requestPort = FindPort(records, options.serverName, options.processName);
        eventPort = FindPort(records, options.eventServerName, options.processName);
        if ((requestPort && eventPort) || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto print = [](const char* kind, const std::string& name, const std::optional<unsigned int>& port) {
        if (port) {
            std::printf("pxipc-host: %s server \"%s\" listening on 127.0.0.1:%u\n", kind, name.c_str(), *port);
        } else {
            // Products find a server only through the registry: without its record, nobody can.
            std::fprintf(stderr,
                         "pxipc-host: %s server \"%s\" cannot be listed in the registry of running servers; products "
                         "will not find it\n",
                         kind, name.c_str());
        }
    };
    print("request", options.serverName, requestPort);
    print("event", options.eventServerName, eventPort);
    std::fflush(stdout);
}

}  // namespace PxIpcHost
