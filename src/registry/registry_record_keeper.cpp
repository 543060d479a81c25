#include "registry/registry_record_keeper.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/format.hpp>

#include "registry/ipc_server_info_shared_memory.h"

namespace Corvanta::Ipc {
namespace {

using PXSDKLog::LogLevel;

// The record's time is refreshed more than this many seconds apart while connections exist.
constexpr time_t kTimeRefreshSeconds = 15;
// Whole seconds more than the refresh interval, so that each check finds the interval passed.
constexpr auto kCheckInterval = std::chrono::seconds(kTimeRefreshSeconds + 1);

const char* const kRecordRewritten = "The server's registry record was missing or wrong; writing it again";
const char* const kNotListed =
    "Failed to register the server in the registry of running servers; trying again every %1% s";
const char* const kListedAgain = "The server is registered in the registry of running servers again";
const char* const kKeepFailed = "Failed to keep the server's registry record: %1%";

}  // namespace

RegistryRecordKeeper::RegistryRecordKeeper(LogFunction log) : log_(std::move(log)) {}

RegistryRecordKeeper::~RegistryRecordKeeper() {
    Stop();
}

void RegistryRecordKeeper::Start(std::string serverName, std::string processName) {
    serverName_ = std::move(serverName);
    processName_ = std::move(processName);
    thread_ = std::thread([this] { Run(); });
}

void RegistryRecordKeeper::Publish(uint32_t port) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = port;
    }
    Wake();
}

void RegistryRecordKeeper::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RegistryRecordKeeper::ConnectionOpened() {
    connections_.fetch_add(1, std::memory_order_relaxed);
    // A refresh that is due waits for no check: the keeper writes the time now.
    if (std::time(nullptr) - timeWritten_.load(std::memory_order_relaxed) > kTimeRefreshSeconds) Wake();
}

void RegistryRecordKeeper::Wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void RegistryRecordKeeper::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stop_ || port_ != 0; });
    while (!stop_) {
        woken_ = false;
        lock.unlock();
        bool listed = false;
        try {
            listed = Keep();
        } catch (const std::exception& e) {
            log_(boost::str(boost::format(kKeepFailed) % e.what()), LogLevel::Error);
        }
        // Only a change is logged: a registry that stays full would otherwise fill the log.
        if (listed != listed_) {
            listed_ = listed;
            if (listed) {
                log_(kListedAgain, LogLevel::Info);
            } else {
                log_(boost::str(boost::format(kNotListed) % kCheckInterval.count()), LogLevel::Error);
            }
        }
        lock.lock();
        wake_.wait_for(lock, kCheckInterval, [this] { return stop_ || woken_; });
    }
}

bool RegistryRecordKeeper::Keep() {
    const auto registry = IpcServerInfoSharedMemory::GetInstance();
    if (!registry) return false;
    uint32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port = port_;
    }
    const time_t now = std::time(nullptr);
    const bool first = recordTime_ == 0;
    const bool timeDue = connections_.load(std::memory_order_relaxed) > 0 &&
                         now - timeWritten_.load(std::memory_order_relaxed) > kTimeRefreshSeconds;
    if (!first && !timeDue) {
        const auto record = registry->FindServerInfo(serverName_, processName_);
        if (record && record->port == port) return true;
        // While registering fails, every check finds the record missing: said once, above.
        if (listed_) log_(kRecordRewritten, LogLevel::Warn);
    }
    if (first || timeDue) {
        recordTime_ = static_cast<uint64_t>(now);
        // Set before the write: a write that fails is tried again at the next check, not at
        // every accept.
        timeWritten_.store(now, std::memory_order_relaxed);
    }
    return registry->WriteServerInfo(serverName_, processName_, port, recordTime_);
}

}  // namespace Corvanta::Ipc
