#include "registry/named_mutex_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "registry/shared_dir.h"

namespace Corvanta::Ipc {
namespace {

constexpr std::size_t kInitWordOffset = 0;
constexpr std::size_t kLockWordOffset = 8;
// A creator sizes and initialises its file right after making it; one that is still not ready
// after this long was left by a creator that died.
constexpr auto kInitialisationGrace = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(1);
// Bounds the rounds of opening, giving up and replacing: files that keep being replaced under
// the opener, or that it cannot remove, must not hold it for ever.
constexpr auto kOpenDeadline = std::chrono::seconds(5);

[[noreturn]] void ThrowErrno(int error) {
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

[[noreturn]] void ThrowCode(boost::interprocess::error_code_t code) {
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(code));
}

// Opens the lock file, or creates it when there is none; `created` tells which.
int OpenOrCreateLockFile(const std::string& path, bool& created, mode_t& loosenedMode,
                         std::chrono::steady_clock::time_point deadline) {
    // Another process may remove the file between our two opens; try again until one holds.
    for (;;) {
        int fd = CreateNamedObjectFile(path);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) ThrowErrno(errno);
        fd = OpenNamedObjectFile(path, O_RDWR, &loosenedMode);
        if (fd >= 0) {
            created = false;
            return fd;
        }
        if (errno != ENOENT) ThrowErrno(errno);
        if (std::chrono::steady_clock::now() >= deadline) ThrowCode(boost::interprocess::timeout_when_waiting_error);
    }
}

}  // namespace

NamedMutexFile::NamedMutexFile(const std::string& directory, const std::string& name) : path_(directory + "/" + name) {
    const auto deadline = std::chrono::steady_clock::now() + kOpenDeadline;
    for (;; std::this_thread::sleep_for(kPollInterval)) {
        if (std::chrono::steady_clock::now() >= deadline) ThrowCode(boost::interprocess::timeout_when_waiting_error);
        file_ = Platform::FileDescriptor(OpenOrCreateLockFile(path_, created_, loosenedMode_, deadline));
        struct stat st {};
        if (::fstat(file_.Get(), &st) != 0) ThrowErrno(errno);
        device_ = st.st_dev;
        inode_ = st.st_ino;

        if (created_) {
            // An opener that waited past the grace removes the file under its flock, and keeps
            // it if it is ready by then: readying it and looking at the name under the same
            // flock, this process either sees the removal or has the opener keep the file.
            if (::flock(file_.Get(), LOCK_EX) != 0) ThrowErrno(errno);
            if (::ftruncate(file_.Get(), kFileSize) != 0) ThrowErrno(errno);
            try {
                ReserveNamedObjectFile(file_.Get(), kFileSize);
            } catch (...) {
                // Nobody waits out the grace on a file that never becomes ready.
                if (StillNamed()) ::unlink(path_.c_str());
                ::flock(file_.Get(), LOCK_UN);
                throw;
            }
            Map();
            std::atomic_ref<uint32_t> init(*Word(kInitWordOffset));
            uint32_t expected = kUninitialised;
            init.compare_exchange_strong(expected, kInitialising);
            std::atomic_ref<uint32_t>(*Word(kLockWordOffset)).store(0);
            init.store(kReady);
            const bool named = StillNamed();
            ::flock(file_.Get(), LOCK_UN);
            if (named) return;
            Unmap();
            continue;
        }
        if (WaitUntilReady()) return;
        Unmap();
        // A file ready by now is kept, and the next round opens it again.
        if (!Remove(true)) ThrowCode(boost::interprocess::timeout_when_waiting_error);
    }
}

NamedMutexFile::~NamedMutexFile() {
    Unmap();
}

void NamedMutexFile::Map() {
    void* mapping = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file_.Get(), 0);
    if (mapping == MAP_FAILED) ThrowErrno(errno);
    mapping_ = mapping;
}

void NamedMutexFile::Unmap() {
    if (mapping_ != nullptr) ::munmap(mapping_, kFileSize);
    mapping_ = nullptr;
}

bool NamedMutexFile::WaitUntilReady() {
    const auto deadline = std::chrono::steady_clock::now() + kInitialisationGrace;
    for (;; std::this_thread::sleep_for(kPollInterval)) {
        // Touching a mapping beyond the end of the file would fault: map once it is sized.
        if (mapping_ == nullptr) {
            struct stat st {};
            if (::fstat(file_.Get(), &st) != 0) ThrowErrno(errno);
            if (static_cast<std::size_t>(st.st_size) >= kFileSize) {
                Map();
            } else if (IsReadyButShort()) {
                // Its creator sizes it before readying it: nobody will ever make it whole.
                return false;
            }
        }
        if (mapping_ != nullptr) {
            const uint32_t state = std::atomic_ref<uint32_t>(*Word(kInitWordOffset)).load();
            if (state == kReady) return true;
            // Its initialisation failed; it never becomes ready.
            if (state == kCorrupted) return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

uint32_t* NamedMutexFile::Word(std::size_t offset) const {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(mapping_) + offset);
}

bool NamedMutexFile::TryLock() {
    uint32_t expected = 0;
    return std::atomic_ref<uint32_t>(*Word(kLockWordOffset)).compare_exchange_strong(expected, 1);
}

void NamedMutexFile::Unlock() {
    uint32_t expected = 1;
    std::atomic_ref<uint32_t>(*Word(kLockWordOffset)).compare_exchange_strong(expected, 0);
}

bool NamedMutexFile::IsReadyButShort() const {
    struct stat st {};
    uint32_t init = kUninitialised;
    return ::fstat(file_.Get(), &st) == 0 && static_cast<std::size_t>(st.st_size) < kFileSize &&
           ::pread(file_.Get(), &init, sizeof(init), kInitWordOffset) == sizeof(init) && init == kReady;
}

bool NamedMutexFile::StillNamed() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool NamedMutexFile::RemoveFile() const {
    return Remove(false);
}

bool NamedMutexFile::Remove(bool keepReady) const {
    // Every process that gives up on this file takes its lock around the check and the unlink,
    // so that a second one sees the file the first put in its place and leaves it.
    if (::flock(file_.Get(), LOCK_EX) != 0) return false;
    uint32_t init = kUninitialised;
    struct stat st {};
    bool done = false;
    if (keepReady && ::pread(file_.Get(), &init, sizeof(init), kInitWordOffset) == sizeof(init) && init == kReady &&
        !IsReadyButShort()) {
        done = true;
    } else if (::lstat(path_.c_str(), &st) != 0) {
        done = errno == ENOENT;
    } else {
        done = st.st_dev != device_ || st.st_ino != inode_ || ::unlink(path_.c_str()) == 0;
    }
    ::flock(file_.Get(), LOCK_UN);
    return done;
}

}  // namespace Corvanta::Ipc
