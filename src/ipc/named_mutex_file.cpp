#include "ipc/named_mutex_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "ipc/shared_dir.h"

namespace Corvanta::Ipc {
namespace {

constexpr std::size_t kInitWordOffset = 0;
constexpr std::size_t kLockWordOffset = 8;
constexpr auto kInitialisationWait = std::chrono::seconds(300);
constexpr auto kPollInterval = std::chrono::milliseconds(1);

[[noreturn]] void ThrowErrno(int error) {
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

[[noreturn]] void ThrowCode(boost::interprocess::error_code_t code) {
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(code));
}

std::string LockFilePath(const std::string& name) {
    std::string dir;
    get_shared_dir(dir);
    return dir + "/" + name;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

NamedMutexFile::NamedMutexFile(const std::string& name) {
    const std::string path = LockFilePath(name);
    int fd = -1;
    // Another process may remove the file between our two opens; try again until one holds.
    for (;;) {
        fd = CreateNamedObjectFile(path);
        if (fd >= 0) {
            created_ = true;
            break;
        }
        if (errno != EEXIST) ThrowErrno(errno);
        fd = OpenNamedObjectFile(path, O_RDWR);
        if (fd >= 0) break;
        if (errno != ENOENT) ThrowErrno(errno);
    }
    FileDescriptor file(fd);
    const auto deadline = std::chrono::steady_clock::now() + kInitialisationWait;

    if (created_) {
        if (::ftruncate(fd, kFileSize) != 0) ThrowErrno(errno);
    } else {
        // The creator may not have sized the file yet; touching a mapping beyond the end of
        // the file would fault.
        for (;;) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) ThrowErrno(errno);
            if (static_cast<std::size_t>(st.st_size) >= kFileSize) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ThrowCode(boost::interprocess::timeout_when_waiting_error);
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    void* mapping = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) ThrowErrno(errno);
    mapping_ = mapping;

    std::atomic_ref<uint32_t> init(*Word(kInitWordOffset));
    if (created_) {
        uint32_t expected = kUninitialised;
        init.compare_exchange_strong(expected, kInitialising);
        std::atomic_ref<uint32_t>(*Word(kLockWordOffset)).store(0);
        init.store(kReady);
        return;
    }
    for (;;) {
        const uint32_t state = init.load();
        if (state == kReady) return;
        if (state == kCorrupted) {
            ::munmap(mapping_, kFileSize);
            mapping_ = nullptr;
            ThrowCode(boost::interprocess::corrupted_error);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::munmap(mapping_, kFileSize);
            mapping_ = nullptr;
            ThrowCode(boost::interprocess::timeout_when_waiting_error);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

NamedMutexFile::~NamedMutexFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, kFileSize);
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

bool NamedMutexFile::Remove(const std::string& name) {
    try {
        return ::unlink(LockFilePath(name).c_str()) == 0;
    } catch (const boost::interprocess::interprocess_exception&) {
        return false;
    }
}

}  // namespace Corvanta::Ipc
