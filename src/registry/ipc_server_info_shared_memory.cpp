#include "registry/ipc_server_info_shared_memory.h"

#include <algorithm>
#include <cstring>

#include <unistd.h>

#include <boost/format.hpp>

#include "foundation/process_utils.h"
#include "foundation/system_utils.h"
#include "foundation/text_utils.h"
#include "registry/shared_dir.h"
#include "registry/shared_memory_reader.h"

namespace Corvanta::Ipc {
namespace {

using StdUtil::CopyToBuffer;
using StdUtil::GetExecutablePath;
using StdUtil::IsProcessRunning;
using StdUtil::Join;
using StdUtil::SharedMemoryItem;
using StdUtil::Utf8ToWide;
using StdUtil::WideToUtf8;
using ServerInfo = IpcServerInfoSharedMemory::IpcServerInfo;

constexpr int kLevelError = 2;
constexpr int kLevelInfo = 8;
constexpr int kLevelTrace = 32;
// A read-modify-write whose lock was taken away is read again under the new lock; a lock lost
// again and again (the file system stalls this process past every grace) is given up.
constexpr int kRewriteAttempts = 3;

constexpr const char* kWritten = "Server info written to shared memory %1%. Process name: %2%, Server name: %3%%4%%5%";
constexpr const char* kWriteFailed =
    "Failed to write server info to shared memory %1%. Process name: %2%, Server name: %3%%4%%5%";
constexpr const char* kNameTooLong =
    "Failed to write server info to shared memory %1%. Process name: %2%, Server name: %3%. "
    "A name is longer than %4% bytes.";
constexpr const char* kPortPart = ", Port: %1%";
constexpr const char* kTimePart = ", Last request time: %1% (%2%)";
constexpr const char* kDeleted =
    "Server info deleted in shared memory %1%. Process name: %2%, Server name: %3% Port: %4%";
constexpr const char* kDeleteFailed =
    "Failed to delete server info in shared memory %1%. Process name: %2%, Server name: %3%";
constexpr const char* kDeadProcess =
    "Deleting server info of dead process %1% in server info shared memory %2%: Process name: %3%, "
    "Server name: %4%, Server executable: %5%, Port: %6%";
constexpr const char* kVoided =
    "Deleting server info without a server name in server info shared memory %1%: Process id: %2%, Port: %3%";
constexpr const char* kDump = "Dump of Ipc server info shared memory %1% (context: %2%):\n%3%";
constexpr const char* kNoSegment = "Shared memory does not exist";
constexpr const char* kSegmentSize = "Shared memory size: %1% bytes";
constexpr const char* kItemCount = "Shared memory item count: %1%";
constexpr const char* kNoItems = "No items found in shared memory";
constexpr const char* kItemHeading = "Shared memory item %1%:";
constexpr const char* kItemLine = "    %1%";
constexpr const char* kInfoProcess = "Process name: %1% (pid %2%)";
constexpr const char* kInfoServer = "Server name: %1%";
constexpr const char* kInfoPort = "Port: %1%";
constexpr const char* kInfoExecutable = "Executable: %1%";
constexpr const char* kInfoState = "Process state: %1%";
constexpr const char* kInfoTime = "Last request time: %1% (%2%)";
constexpr const char* kRunning = "Running";
constexpr const char* kDead = "Dead";

constexpr const char* kBeforeWriting = "before writing";
constexpr const char* kAfterWriting = "after writing";
constexpr const char* kBeforeDeleting = "before deleting";
constexpr const char* kAfterDeleting = "after deleting";

std::recursive_mutex instanceMutex;
std::shared_ptr<IpcServerInfoSharedMemory> instance;

std::string FieldText(const char* field, std::size_t capacity) {
    return std::string(field, strnlen(field, capacity));
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only ASCII letters fold: the names are byte texts, whatever their encoding.
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

uint64_t CurrentProcessId() {
    return static_cast<uint64_t>(static_cast<uint32_t>(::getpid()));
}

ServerInfo ToInfo(const SharedMemoryItem& item) {
    ServerInfo info;
    std::memcpy(&info, item.data, std::min<std::size_t>(item.size, sizeof(info)));
    return info;
}

SharedMemoryItem ToItem(const ServerInfo& info) {
    char* bytes = new char[sizeof(info)];
    std::memcpy(bytes, &info, sizeof(info));
    return SharedMemoryItem(bytes, sizeof(info));
}

// The first record of this process with these names, items.end() when there is none. Any later
// one goes: a writer killed while it moved the records forward leaves the moved one twice.
std::vector<SharedMemoryItem>::iterator FindOwnRecord(std::vector<SharedMemoryItem>& items,
                                                      const std::string& serverName, const std::string& processName) {
    const uint64_t pid = CurrentProcessId();
    const auto own = [&](const SharedMemoryItem& item) {
        const ServerInfo info = ToInfo(item);
        return EqualsIgnoringAsciiCase(info.ServerName(), serverName) &&
               EqualsIgnoringAsciiCase(info.ProcessName(), processName) && info.processId == pid;
    };
    const auto first = std::find_if(items.begin(), items.end(), own);
    if (first != items.end()) items.erase(std::remove_if(first + 1, items.end(), own), items.end());
    return first;
}

}  // namespace

ServerInfo::IpcServerInfo(std::string serverName_, std::string processName_, uint32_t port_, uint64_t lastRequestTime_)
    : port(port_), processId(CurrentProcessId()), lastRequestTime(lastRequestTime_) {
    CopyToBuffer(serverName, kNameCapacity, serverName_.c_str());
    CopyToBuffer(processName, kNameCapacity, processName_.c_str());
    CopyToBuffer(executablePath, kPathCapacity, WideToUtf8(GetExecutablePath()).c_str());
}

std::string ServerInfo::ServerName() const {
    return FieldText(serverName, kNameCapacity);
}
std::string ServerInfo::ProcessName() const {
    return FieldText(processName, kNameCapacity);
}
std::string ServerInfo::ExecutablePath() const {
    return FieldText(executablePath, kPathCapacity);
}

bool ServerInfo::ProcessMayRun() const {
    if (processId == CurrentProcessId()) return true;
    // A pid of 0 would have the process looked up by name; no server writes one.
    if (processId == 0) return false;
    // A look that fails says nothing of the process, so only a sure end removes its record.
    return IsProcessRunning(static_cast<int64_t>(processId), ExecutablePath());
}

IpcServerInfoSharedMemory::IpcServerInfoSharedMemory(std::string name, std::shared_ptr<PXSDKLog::ILogger> logger_)
    : descriptor(name, logger_), logger(std::move(logger_)) {}

IpcServerInfoSharedMemory::~IpcServerInfoSharedMemory() {
    logger.reset();
}

void IpcServerInfoSharedMemory::CreateInstance(std::string name, std::shared_ptr<PXSDKLog::ILogger> logger) {
    std::lock_guard<std::recursive_mutex> guard(instanceMutex);
    if (!instance) {
        instance = std::make_shared<IpcServerInfoSharedMemory>(std::move(name), std::move(logger));
    }
}

std::shared_ptr<IpcServerInfoSharedMemory> IpcServerInfoSharedMemory::GetInstance() {
    std::lock_guard<std::recursive_mutex> guard(instanceMutex);
    return instance;
}

bool IpcServerInfoSharedMemory::WriteServerInfo(const std::string& serverName, const std::string& processName,
                                                std::optional<uint32_t> port, std::optional<uint64_t> lastRequestTime) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // A name the record cannot hold would be stored empty, and no later refresh or delete of
    // the server would find its record again.
    if (serverName.size() > kMaxNameLength || processName.size() > kMaxNameLength) {
        Log((boost::format(kNameTooLong) % descriptor.Name() % processName % serverName % kMaxNameLength).str(),
            kLevelError);
        return false;
    }

    Dump(kBeforeWriting);
    // A segment that could not be read holds records all the same: writing this record alone
    // would wipe them.
    const bool written = Rewrite([&](std::vector<SharedMemoryItem>& items) {
                             auto own = FindOwnRecord(items, serverName, processName);
                             if (own != items.end()) {
                                 ServerInfo info = ToInfo(*own);
                                 if (port) info.port = *port;
                                 if (lastRequestTime) info.lastRequestTime = *lastRequestTime;
                                 *own = ToItem(info);
                             } else {
                                 items.push_back(ToItem(IpcServerInfo(serverName, processName, port.value_or(0),
                                                                      lastRequestTime.value_or(0))));
                             }
                             return true;
                         }).value_or(false);

    const std::string portPart = port ? (boost::format(kPortPart) % *port).str() : std::string();
    const std::string timePart =
        lastRequestTime
            ? (boost::format(kTimePart) % FormatUtcTime(static_cast<int64_t>(*lastRequestTime)) % *lastRequestTime)
                  .str()
            : std::string();
    Log((boost::format(written ? kWritten : kWriteFailed) % descriptor.Name() % processName % serverName % portPart %
         timePart)
            .str(),
        written ? kLevelInfo : kLevelError);
    Dump(kAfterWriting);
    return written;
}

bool IpcServerInfoSharedMemory::DeleteServerInfo(const std::string& serverName, const std::string& processName) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    Dump(kBeforeDeleting);
    std::optional<uint32_t> deletedPort;
    // An unread segment may still hold the record: that is no success.
    const bool result = Rewrite([&](std::vector<SharedMemoryItem>& items) {
                            auto own = FindOwnRecord(items, serverName, processName);
                            if (own == items.end()) return false;
                            deletedPort = ToInfo(*own).port;
                            items.erase(own);
                            return true;
                        }).value_or(false);
    if (result && deletedPort) {
        Log((boost::format(kDeleted) % descriptor.Name() % processName % serverName % *deletedPort).str(), kLevelInfo);
    } else if (!result) {
        Log((boost::format(kDeleteFailed) % descriptor.Name() % processName % serverName).str(), kLevelError);
    }
    Dump(kAfterDeleting);
    return result;
}

std::vector<IpcServerInfoSharedMemory::IpcServerInfo> IpcServerInfoSharedMemory::ReadServerInfos() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    StdUtil::SharedMemoryReader<IpcServerInfo> reader(descriptor, StdUtil::OpenReadOnly);
    std::vector<SharedMemoryItem> items;
    reader.ReadAll(items);
    std::vector<IpcServerInfo> infos;
    infos.reserve(items.size());
    for (const SharedMemoryItem& item : items) infos.push_back(ToInfo(item));
    return infos;
}

std::optional<bool> IpcServerInfoSharedMemory::Rewrite(
    const std::function<bool(std::vector<SharedMemoryItem>&)>& edit) {
    for (int attempt = 0;; ++attempt) {
        StdUtil::SharedMemoryWriter<IpcServerInfo> writer(descriptor, StdUtil::OpenReadWrite);
        if (!writer.Open()) return std::nullopt;
        std::vector<SharedMemoryItem> items;
        writer.ReadAll(items);
        RemoveStaleRecords(items);
        if (!edit(items)) return true;
        const bool written = static_cast<std::size_t>(writer.Write(items)) == items.size();
        if (!writer.LockLost() || attempt + 1 == kRewriteAttempts) return written;
    }
}

std::optional<IpcServerInfoSharedMemory::IpcServerInfo> IpcServerInfoSharedMemory::FindServerInfo(
    const std::string& serverName, const std::string& processName) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    StdUtil::SharedMemoryReader<IpcServerInfo> reader(descriptor, StdUtil::OpenReadOnly);
    std::vector<SharedMemoryItem> items;
    reader.ReadAll(items);
    const auto own = FindOwnRecord(items, serverName, processName);
    if (own == items.end()) return std::nullopt;
    return ToInfo(*own);
}

void IpcServerInfoSharedMemory::RemoveStaleRecords(std::vector<SharedMemoryItem>& items) {
    std::erase_if(items, [this](const SharedMemoryItem& item) {
        const ServerInfo info = ToInfo(item);
        if (info.ServerName().empty()) {
            Log((boost::format(kVoided) % descriptor.Name() % info.processId % info.port).str(), kLevelInfo);
            return true;
        }
        if (info.ProcessMayRun()) return false;
        Log((boost::format(kDeadProcess) % info.processId % descriptor.Name() % info.ProcessName() % info.ServerName() %
             info.ExecutablePath() % info.port)
                .str(),
            kLevelInfo);
        return true;
    });
}

void IpcServerInfoSharedMemory::Dump(const std::string& context) {
    // The dump reads the segment under its lock and looks at every record's process: only for
    // a logger that keeps the line.
    if (!logger || !logger->IsEnabledFor(PXSDKLog::LogLevel::Trace)) return;
    Log((boost::format(kDump) % descriptor.Name() % context % Join(ReadDumpLines(), "\n")).str(), kLevelTrace);
}

std::vector<std::string> IpcServerInfoSharedMemory::ReadDumpLines() {
    StdUtil::SharedMemoryReader<IpcServerInfo> reader(descriptor, StdUtil::OpenReadOnly);
    std::vector<SharedMemoryItem> items;
    reader.ReadAll(items);
    if (items.empty() && !reader.IsOpen()) return {kNoSegment};

    std::vector<std::string> lines;
    lines.push_back((boost::format(kSegmentSize) % reader.FileSize()).str());
    lines.push_back((boost::format(kItemCount) % items.size()).str());
    if (items.empty()) {
        lines.push_back(kNoItems);
        return lines;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        lines.push_back((boost::format(kItemHeading) % (i + 1)).str());
        for (const std::string& line : FormatServerInfo(ToInfo(items[i]))) {
            lines.push_back((boost::format(kItemLine) % line).str());
        }
    }
    return lines;
}

std::vector<std::string> IpcServerInfoSharedMemory::FormatServerInfo(const IpcServerInfo& info) {
    return {
        (boost::format(kInfoProcess) % info.ProcessName() % info.processId).str(),
        (boost::format(kInfoServer) % info.ServerName()).str(),
        (boost::format(kInfoPort) % info.port).str(),
        (boost::format(kInfoExecutable) % info.ExecutablePath()).str(),
        (boost::format(kInfoState) % (info.ProcessMayRun() ? kRunning : kDead)).str(),
        (boost::format(kInfoTime) % FormatUtcTime(static_cast<int64_t>(info.lastRequestTime)) % info.lastRequestTime)
            .str(),
    };
}

void IpcServerInfoSharedMemory::Log(const std::string& text, int level) {
    if (logger) logger->Log(Utf8ToWide(text).c_str(), static_cast<PXSDKLog::LogLevel>(level));
}

}  // namespace Corvanta::Ipc
