// A second process for the registry tests: it reads or writes the registry of the shared
// directory that its environment (PROGRAMDATA, HOME) names.
//   registry_helper read
//       prints one line per record: server name, process name, port, process id (tab-separated)
//   registry_helper write <prefix> <count> <process name>
//       waits for a line on standard input, writes the records <prefix>0 .. <prefix><count-1>
//       with the ports 1000 + i, prints "written <failures>", and stays alive (so its records
//       are not swept as those of a dead process) until standard input closes.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "registry/ipc_server_info_shared_memory.h"

using Corvanta::Ipc::IpcServerInfoSharedMemory;

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    IpcServerInfoSharedMemory registry(IpcServerInfoSharedMemory::kRegistryName, nullptr);
    if (command == "read") {
        for (const auto& info : registry.ReadServerInfos()) {
            std::cout << info.ServerName() << '\t' << info.ProcessName() << '\t' << info.port << '\t' << info.processId
                      << '\n';
        }
        return 0;
    }
    if (command == "write" && argc == 5) {
        const std::string prefix = argv[2];
        const int count = std::stoi(argv[3]);
        std::string line;
        std::getline(std::cin, line);
        int failures = 0;
        for (int i = 0; i < count; ++i) {
            if (!registry.WriteServerInfo(prefix + std::to_string(i), argv[4], 1000 + i,
                                          static_cast<uint64_t>(std::time(nullptr)))) {
                ++failures;
            }
        }
        std::cout << "written " << failures << std::endl;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    std::cerr << "usage: registry_helper read | write <prefix> <count> <process name>\n";
    return 2;
}
