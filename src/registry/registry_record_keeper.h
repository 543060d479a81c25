#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/ilogger.h"

namespace Corvanta::Ipc {

// Keeps one listening server's record in the registry of running IPC servers present and
// right (its name, this process, its port) for the server's whole life, whether or not it has
// connections: a record lost to a full segment, a removed or stuck lock, a wiped segment or a
// full file system comes back once the registry takes it again. The record's time follows the
// server's connections, refreshed more than 15 s apart.
// Thread rules: Start and Stop on the server's owner thread, Publish and the connection notes
// from any thread (the notes are lock-free); the registry is touched only on the keeper's own
// thread, so that a registry lock held elsewhere delays no accept.
class RegistryRecordKeeper {
public:
    using LogFunction = std::function<void(const std::string&, PXSDKLog::LogLevel)>;

    explicit RegistryRecordKeeper(LogFunction log);
    ~RegistryRecordKeeper();
    RegistryRecordKeeper(const RegistryRecordKeeper&) = delete;
    RegistryRecordKeeper& operator=(const RegistryRecordKeeper&) = delete;

    // Starts the keeper's thread, which waits for Publish. Throws std::system_error when the
    // thread cannot be made.
    void Start(std::string serverName, std::string processName);
    // The server listens on `port`: the record is written at once, then checked every 16 s.
    void Publish(uint32_t port);
    // Ends the keeper's thread; the record stays for the server to delete.
    void Stop();

    void ConnectionOpened();
    void ConnectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }

private:
    void Run();
    // Writes the record when it is missing or wrong, or when its time is due; true when the
    // registry holds it afterwards.
    bool Keep();
    void Wake();

    LogFunction log_;
    std::string serverName_;
    std::string processName_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_.
    bool stop_ = false;
    bool woken_ = false;
    uint32_t port_ = 0;
    // Touched only on the keeper's thread.
    uint64_t recordTime_ = 0;
    bool listed_ = true;
    // When the record's time was last written, for the lock-free check of the connection notes.
    std::atomic<time_t> timeWritten_{0};
    std::atomic<int64_t> connections_{0};
    std::thread thread_;
};

}  // namespace Corvanta::Ipc
