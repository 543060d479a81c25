#include "registry/shared_memory_descriptor.h"

#include <chrono>
#include <iostream>
#include <thread>

#include <boost/format.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "foundation/security_utils.h"
#include "foundation/system_utils.h"
#include "foundation/text_utils.h"
#include "platform/win_error.h"
#include "platform/win_memory.h"
#include "platform/win_security.h"
#include "registry/shared_dir.h"

namespace Corvanta::StdUtil {
namespace {

constexpr const char* kLockSuffix = ".lock";
constexpr DWORD kEmptyAclSize = 8;
constexpr int kLevelError = 2;
// The wait runs on the steady clock: a step of the wall clock must not make a healthy lock look
// abandoned.
constexpr auto kLockWait = std::chrono::seconds(10);
// Spins this often with a plain yield before each further try also sleeps a little, so that a
// long wait for an abandoned lock does not keep a core busy.
constexpr int kYieldSpins = 64;
constexpr auto kSpinSleep = std::chrono::microseconds(500);

constexpr const char* kLockFailed = "Failed to lock inter-process mutex ";
constexpr const char* kLockFailedTail = " in 10 secs. Removing the mutex to unlock it.";
constexpr const char* kLockRemoved = "Removed inter-process mutex. Trying to lock again.";
constexpr const char* kLockedAgain = "Locked inter-process mutex successfully";
constexpr const char* kLockFailedAgain = "Failed second time to lock inter-process mutex in 10 secs";
constexpr const char* kRemoveFailed = "Failed to remove inter-process mutex";
constexpr const char* kOpenMutexFailed = "Failed to open or create named_mutex %1%. Error: %2%: %3%";
constexpr const char* kInheritDaclFailed = "InheritDacl failed: 0x";
constexpr const char* kMadePrivate =
    "Made %1% private to its user (mode 0600): it was open to group or others (mode 0%2$o)";
constexpr int kLevelWarn = 4;

std::chrono::steady_clock::time_point LockDeadline() {
    return std::chrono::steady_clock::now() + kLockWait;
}

}  // namespace

SharedMemoryDescriptor::SharedMemoryDescriptor(const std::string& name_, std::shared_ptr<PXSDKLog::ILogger> logger_)
    : name(name_), segmentName(name_), size(kDefaultSize), logger(std::move(logger_)) {}

SharedMemoryDescriptor::~SharedMemoryDescriptor() {
    logger.reset();
    namedMutex.reset();
}

std::string SharedMemoryDescriptor::GetLockName() const {
    return name + kLockSuffix;
}

bool SharedMemoryDescriptor::Lock() {
    if (TimedLock(LockDeadline())) return true;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        // No lock file could be opened (and that was logged): there is no stuck lock to remove,
        // and the file at the name may be another process's healthy lock.
        if (!namedMutex) return false;
    }

    std::cout << kLockFailed << GetLockName() << kLockFailedTail << std::endl;
    if (!RemoveLock()) {
        std::cout << kRemoveFailed << std::endl;
        return false;
    }
    std::cout << kLockRemoved << std::endl;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        namedMutex.reset();
    }
    const bool locked = TimedLock(LockDeadline());
    std::cout << (locked ? kLockedAgain : kLockFailedAgain) << std::endl;
    return locked;
}

bool SharedMemoryDescriptor::TimedLock(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Ipc::NamedMutexFile> lock = OpenLock();
    for (int spins = 0; lock; ++spins) {
        if (lock->TryLock()) {
            if (lock->StillNamed()) return true;
            // Another process replaced the file this one maps and takes its locks on the new
            // one: holding the old one would let both write the segment.
            lock->Unlock();
            {
                std::lock_guard<std::recursive_mutex> guard(mutex);
                if (namedMutex == lock) namedMutex.reset();
            }
            lock = OpenLock();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (spins < kYieldSpins) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kSpinSleep);
        }
    }
    return false;
}

std::shared_ptr<Ipc::NamedMutexFile> SharedMemoryDescriptor::OpenLock() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    const std::string lockName = GetLockName();
    try {
        std::string dir;
        Ipc::get_shared_dir(dir);
        // The shared directory moved (a level stopped passing its checks, say): its segment is
        // kept under its own lock.
        if (namedMutex && dir != directory) namedMutex.reset();
        if (!namedMutex) {
            namedMutex = std::make_shared<Ipc::NamedMutexFile>(dir, lockName);
            directory = dir;
            if (const mode_t mode = namedMutex->LoosenedMode(); mode != 0) {
                LogMadePrivate(dir + "/" + lockName, mode);
            }
            InheritDacl(lockName);
        }
    } catch (const boost::interprocess::interprocess_exception& e) {
        Log((boost::format(kOpenMutexFailed) % lockName % static_cast<int>(e.get_error_code()) % e.what()).str(),
            kLevelError);
    }
    return namedMutex;
}

void SharedMemoryDescriptor::Unlock() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (namedMutex) namedMutex->Unlock();
}

bool SharedMemoryDescriptor::RemoveLock() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return namedMutex && namedMutex->RemoveFile();
}

bool SharedMemoryDescriptor::LockStillNamed() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return namedMutex && namedMutex->StillNamed();
}

std::string SharedMemoryDescriptor::Directory() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return directory;
}

void SharedMemoryDescriptor::InheritDacl(const std::string& objectName) {
    // The directory of the lock this descriptor holds; without one, the shared directory.
    std::string dir = Directory();
    if (dir.empty()) Ipc::get_shared_dir(dir);
    const std::wstring path = Utf8ToWide(dir + "/" + objectName);
    if (HasDacl(path)) return;

    // An empty DACL set without protection leaves the file with exactly the entries it
    // inherits from its directory.
    DWORD code = ERROR_SUCCESS;
    auto* acl = static_cast<PACL>(LocalAlloc(LPTR, kEmptyAclSize));
    if (acl == nullptr) {
        code = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        if (!InitializeAcl(acl, kEmptyAclSize, ACL_REVISION)) {
            code = GetLastError();
        } else {
            std::wstring target = path;
            code = SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         acl, nullptr);
        }
        LocalFree(acl);
    }
    if (code != ERROR_SUCCESS && logger) {
        const std::string text =
            (boost::format("%1%%2$x: %3%") % kInheritDaclFailed % code % WideToUtf8(GetSystemErrorMessage(code))).str();
        logger->LogError(Utf8ToWide(text).c_str());
    }
}

void SharedMemoryDescriptor::LogMadePrivate(const std::string& path, mode_t mode) const {
    Log((boost::format(kMadePrivate) % path % mode).str(), kLevelWarn);
}

void SharedMemoryDescriptor::Log(const std::string& text, int level) const {
    if (logger) {
        logger->Log(Utf8ToWide(text).c_str(), static_cast<PXSDKLog::LogLevel>(level));
    }
}

}  // namespace Corvanta::StdUtil
