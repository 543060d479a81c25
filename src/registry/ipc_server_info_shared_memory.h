#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ilogger.h"
#include "registry/shared_memory_descriptor.h"
#include "registry/shared_memory_item.h"

namespace Corvanta::Ipc {

// The registry of running IPC servers: one record per listening server of any process, kept
// in a shared-memory segment under its inter-process lock, so that products find the ports.
// One object per process writes, refreshes and deletes this process's records and sweeps the
// records of processes that have died and those a killed writer left voided.
class IpcServerInfoSharedMemory {
public:
    // One record as products read it: 544 bytes, little-endian.
    struct IpcServerInfo {
        static constexpr std::size_t kNameCapacity = 128;
        static constexpr std::size_t kPathCapacity = 260;
        // The first byte of the server name: while it is zero, the record names no server.
        static constexpr std::size_t kVoidingByte = 4;

        uint32_t recordSize = sizeof(IpcServerInfo);
        char serverName[kNameCapacity] = {};
        uint32_t port = 0;
        uint64_t processId = 0;
        char processName[kNameCapacity] = {};
        char executablePath[kPathCapacity] = {};
        uint32_t padding = 0;
        uint64_t lastRequestTime = 0;

        IpcServerInfo() = default;
        IpcServerInfo(std::string serverName, std::string processName, uint32_t port, uint64_t lastRequestTime);

        // The text fields up to their first NUL, never beyond the field.
        std::string ServerName() const;
        std::string ProcessName() const;
        std::string ExecutablePath() const;

        // False only when the record's process has surely ended: no process has its id, the
        // one that has it has ended, or it runs another executable. A process that cannot be
        // examined may still run, and a record of the calling process is always its own.
        bool ProcessMayRun() const;
    };

    static constexpr const char* kRegistryName = "PXSDKIpcServers-v2";
    // The longest name a record can hold, its NUL aside.
    static constexpr std::size_t kMaxNameLength = IpcServerInfo::kNameCapacity - 1;

    IpcServerInfoSharedMemory(std::string name, std::shared_ptr<Corvanta::PXSDKLog::ILogger> logger);
    ~IpcServerInfoSharedMemory();
    IpcServerInfoSharedMemory(const IpcServerInfoSharedMemory&) = delete;
    IpcServerInfoSharedMemory& operator=(const IpcServerInfoSharedMemory&) = delete;

    // Makes the process-wide instance on the first call; later calls change nothing.
    static void CreateInstance(std::string name, std::shared_ptr<Corvanta::PXSDKLog::ILogger> logger);
    static std::shared_ptr<IpcServerInfoSharedMemory> GetInstance();

    // Writes or refreshes this process's record of the server; a port or time left out keeps
    // the record's value (0 in a new record). True when every record was written back.
    bool WriteServerInfo(const std::string& serverName, const std::string& processName,
                         std::optional<uint32_t> port = std::nullopt,
                         std::optional<uint64_t> lastRequestTime = std::nullopt);
    // Deletes this process's record of the server; true when none was there.
    bool DeleteServerInfo(const std::string& serverName, const std::string& processName);

    // Reads the records as they are, without sweeping; empty when the segment does not exist.
    std::vector<IpcServerInfo> ReadServerInfos();
    // This process's record of the server as it stands, when there is one.
    std::optional<IpcServerInfo> FindServerInfo(const std::string& serverName, const std::string& processName);

private:
    // Reads the records under the inter-process lock, sweeps them, lets `edit` change them
    // (false: nothing to write) and writes them back; a lock that another process removed
    // meanwhile has the records read again under its new lock. Nothing when the segment cannot
    // be opened, else whether every record was written.
    std::optional<bool> Rewrite(const std::function<bool(std::vector<Corvanta::StdUtil::SharedMemoryItem>&)>& edit);
    // Drops the records of processes that have ended, and those without a server name: a
    // writer killed while it rewrote a record leaves it voided.
    void RemoveStaleRecords(std::vector<Corvanta::StdUtil::SharedMemoryItem>& items);
    void Dump(const std::string& context);
    std::vector<std::string> ReadDumpLines();
    std::vector<std::string> FormatServerInfo(const IpcServerInfo& info);
    void Log(const std::string& text, int level);

    std::recursive_mutex mutex;
    Corvanta::StdUtil::SharedMemoryDescriptor descriptor;
    std::shared_ptr<Corvanta::PXSDKLog::ILogger> logger;
};

}  // namespace Corvanta::Ipc

static_assert(sizeof(Corvanta::Ipc::IpcServerInfoSharedMemory::IpcServerInfo) == 544);
static_assert(offsetof(Corvanta::Ipc::IpcServerInfoSharedMemory::IpcServerInfo, serverName) ==
              Corvanta::Ipc::IpcServerInfoSharedMemory::IpcServerInfo::kVoidingByte);
static_assert(offsetof(Corvanta::Ipc::IpcServerInfoSharedMemory::IpcServerInfo, port) == 132);
static_assert(offsetof(Corvanta::Ipc::IpcServerInfoSharedMemory::IpcServerInfo, processId) == 136);
static_assert(offsetof(Corvanta::Ipc::IpcServerInfoSharedMemory::IpcServerInfo, processName) == 144);
static_assert(offsetof(Corvanta::Ipc::IpcServerInfoSharedMemory::IpcServerInfo, executablePath) == 272);
static_assert(offsetof(Corvanta::Ipc::IpcServerInfoSharedMemory::IpcServerInfo, lastRequestTime) == 536);
