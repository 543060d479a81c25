#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "foundation/ilogger.h"
#include "registry/named_mutex_file.h"

namespace Corvanta::StdUtil {

// The descriptor of one named shared-memory segment: its name, its minimum size and the
// inter-process lock ("<name>.lock") that every reader and writer of the segment holds.
class SharedMemoryDescriptor {
public:
    static constexpr uint64_t kDefaultSize = 0x20000;

    SharedMemoryDescriptor(const std::string& name, std::shared_ptr<Corvanta::PXSDKLog::ILogger> logger);
    ~SharedMemoryDescriptor();
    SharedMemoryDescriptor(const SharedMemoryDescriptor&) = delete;
    SharedMemoryDescriptor& operator=(const SharedMemoryDescriptor&) = delete;

    std::string GetLockName() const;

    // Takes the lock within 10 seconds; a lock still held then is presumed abandoned by a
    // process that died: its file is removed and the lock is taken on a fresh file, within
    // another 10 seconds. When another process replaced the file meanwhile, the lock is taken
    // on that one instead. Fails at once when no lock file can be opened.
    bool Lock();
    // Opens the lock file on first use and tries to take the lock until `deadline`.
    bool TimedLock(std::chrono::steady_clock::time_point deadline);
    void Unlock();
    // Removes the lock file this descriptor opened, while its name still points at it; true
    // also when it was already replaced or removed, false when none is open.
    bool RemoveLock();
    // Whether the lock this descriptor holds is still the file at the lock's name: another
    // process that found it stuck may have removed it, and then this one no longer excludes
    // anybody.
    bool LockStillNamed();

    // The directory of the lock file now open, where its segment lives: the shared directory
    // as resolved when the lock was last taken. A segment read or written under another
    // directory's lock would be written under two locks.
    std::string Directory();

    // Lets the file of the named object `name` inherit the shared directory's entries.
    void InheritDacl(const std::string& name);

    void Log(const std::string& text, int level) const;
    // The warning that a named object's file at `path` had to be made private (it had `mode`).
    void LogMadePrivate(const std::string& path, mode_t mode) const;

    const std::string& Name() const { return name; }
    const std::string& SegmentName() const { return segmentName; }
    uint64_t Size() const { return size; }

private:
    // The lock file of the shared directory as it resolves now, opened (or created) when this
    // descriptor maps none of that directory yet; null when it cannot be opened, which is
    // logged.
    std::shared_ptr<Corvanta::Ipc::NamedMutexFile> OpenLock();

    std::string name;
    std::string segmentName;
    uint64_t size;
    std::recursive_mutex mutex;
    std::shared_ptr<Corvanta::Ipc::NamedMutexFile> namedMutex;
    // The directory of namedMutex.
    std::string directory;
    std::shared_ptr<Corvanta::PXSDKLog::ILogger> logger;
};

}  // namespace Corvanta::StdUtil
