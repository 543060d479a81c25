#include "ipc/shared_memory_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "ipc/shared_dir.h"

namespace Corvanta::StdUtil {
namespace {

constexpr uint32_t kAccessReadWrite = 0xC0000000u;
constexpr uint32_t kAccessRead = 0x80000000u;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kCountOffset = 4;
constexpr uint32_t kVersion = 1;
constexpr uint64_t kSizeWhenUnset = 4096;
constexpr int kLevelError = 2;
constexpr int kLevelInfo = 8;

constexpr const char* kOpenException = "Exception in SharedMemoryReader::Open";
constexpr const char* kGrowing =
    "Size of existing shared memory %1% (%2% bytes) is less than required size (%3% bytes). "
    "Increasing the size to %4% bytes.";
constexpr const char* kOpenFailed = "Failed to open shared memory %1%. Error: %2%: %3%";
constexpr const char* kCreateFailed = "Failed to create shared memory %1%. Error: %2%: %3%";
constexpr const char* kCreateFailedStd = "Failed to create shared memory %1%. Error: std::exception: %2%";
constexpr const char* kOpenExistingFailed = "Failed to open shared memory with permission:";
constexpr const char* kReadFailed = "Failed to read shared memory %1%. Error: %2%: %3%";
constexpr const char* kReadFailedStd = "Failed to read shared memory %1%. Error: std::exception: %2%";
constexpr const char* kWriteNoMapping = "Failed to write to shared memory %1%. Mapped region address is null.";
constexpr const char* kWriteReadOnly = "Failed to write to shared memory %1%. Mapped region is read only.";
constexpr const char* kWriteTooSmall =
    "Failed to write to shared memory %1%. Data size (%2% bytes) exceeds shared memory size (%3% bytes).";
constexpr const char* kWritePartial =
    "Failed to write to shared memory %1%. Data size (%2% bytes) exceeds shared memory size (%3% bytes). "
    "Only %4% of %5% items written to shared memory.";

[[noreturn]] void ThrowErrno(int error) {
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

std::string SegmentPath(const std::string& segmentName) {
    std::string dir;
    Ipc::get_shared_dir(dir);
    return dir + "/" + segmentName;
}

uint64_t FileSizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowErrno(errno);
    return static_cast<uint64_t>(st.st_size);
}

template <class Int>
Int LoadAt(const char* base, std::size_t offset) {
    Int value;
    std::memcpy(&value, base + offset, sizeof(value));
    return value;
}

template <class Int>
void StoreAt(char* base, std::size_t offset, Int value) {
    std::memcpy(base + offset, &value, sizeof(value));
}

std::string ErrorLine(const char* format, const std::string& name,
                      const boost::interprocess::interprocess_exception& e) {
    return (boost::format(format) % name % static_cast<int>(e.get_error_code()) % e.what()).str();
}

}  // namespace

SharedMemoryReaderBase::SharedMemoryReaderBase(SharedMemoryDescriptor& descriptor_, OpenMode mode_,
                                               std::size_t recordSize_)
    : descriptor(descriptor_), mode(mode_), recordSize(recordSize_) {}

SharedMemoryReaderBase::~SharedMemoryReaderBase() {
    Close();
}

bool SharedMemoryReaderBase::Open() {
    if (opened) return true;
    bool locked = false;
    try {
        if (!descriptor.Lock()) return false;
        locked = true;
        bool ok = false;
        switch (mode) {
            case OpenReadWrite: ok = OpenOrCreate(kAccessReadWrite); break;
            case OpenReadWriteExisting: ok = OpenExisting(); break;
            default: ok = OpenOrCreate(kAccessRead); break;
        }
        if (ok) {
            opened = true;
            return true;
        }
        Unmap();
        descriptor.Unlock();
        return false;
    } catch (...) {
        std::cout << kOpenException << std::endl;
        if (locked && !opened) {
            Unmap();
            descriptor.Unlock();
        }
        return opened;
    }
}

void SharedMemoryReaderBase::Close() {
    if (!opened) return;
    opened = false;
    descriptor.Unlock();
    Unmap();
}

uint64_t SharedMemoryReaderBase::FileSize() const {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

void SharedMemoryReaderBase::Map(bool writable_) {
    const uint64_t size = FileSizeOf(fd);
    writable = writable_;
    // An empty file has nothing to map; the reader is open with no mapped region.
    if (size == 0) return;
    void* mapping = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                           MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) ThrowErrno(errno);
    address = mapping;
    mappedSize = size;
}

void SharedMemoryReaderBase::Unmap() {
    if (address != nullptr) ::munmap(address, mappedSize);
    address = nullptr;
    mappedSize = 0;
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool SharedMemoryReaderBase::OpenOrCreate(uint32_t access) {
    const bool readWrite = access == kAccessReadWrite;
    const std::string& name = descriptor.SegmentName();
    std::string path;
    try {
        path = SegmentPath(name);
        fd = Ipc::OpenNamedObjectFile(path, readWrite ? O_RDWR : O_RDONLY);
        if (fd < 0) {
            if (errno != ENOENT) ThrowErrno(errno);
        } else {
            struct stat st {};
            if (readWrite && ::fstat(fd, &st) == 0) {
                const auto size = static_cast<uint64_t>(st.st_size);
                const uint64_t required = descriptor.Size();
                if (size < required) {
                    descriptor.Log((boost::format(kGrowing) % name % size % required % required).str(),
                                   kLevelInfo);
                    if (::ftruncate(fd, static_cast<off_t>(required)) != 0) ThrowErrno(errno);
                }
            }
            Map(readWrite);
            return true;
        }
    } catch (const boost::interprocess::interprocess_exception& e) {
        descriptor.Log(ErrorLine(kOpenFailed, name, e), kLevelError);
        return false;
    }

    if (!readWrite) return false;
    try {
        return CreateSegment(path);
    } catch (const boost::interprocess::interprocess_exception& e) {
        descriptor.Log(ErrorLine(kCreateFailed, name, e), kLevelError);
    } catch (const std::exception& e) {
        descriptor.Log((boost::format(kCreateFailedStd) % name % e.what()).str(), kLevelError);
    }
    return fd >= 0;
}

bool SharedMemoryReaderBase::CreateSegment(const std::string& path) {
    bool created = true;
    fd = Ipc::CreateNamedObjectFile(path);
    if (fd < 0 && errno == EEXIST) {
        // Made by a process that does not take the lock; use it as it stands.
        created = false;
        fd = Ipc::OpenNamedObjectFile(path, O_RDWR);
    }
    if (fd < 0) ThrowErrno(errno);
    if (created) {
        const uint64_t size = descriptor.Size() < 1 ? kSizeWhenUnset : descriptor.Size();
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) ThrowErrno(errno);
    }
    Map(true);
    if (created && address != nullptr && mappedSize >= kHeaderSize) {
        std::memset(address, 0, kHeaderSize);
    }
    if (created) descriptor.InheritDacl(descriptor.SegmentName());
    return true;
}

bool SharedMemoryReaderBase::OpenExisting() {
    const std::string& name = descriptor.SegmentName();
    try {
        fd = Ipc::OpenNamedObjectFile(SegmentPath(name), O_RDWR);
        if (fd < 0) {
            if (errno == ENOENT) {
                std::cout << kOpenExistingFailed << static_cast<int32_t>(kAccessReadWrite) << std::endl;
                return false;
            }
            ThrowErrno(errno);
        }
        Map(true);
    } catch (const boost::interprocess::interprocess_exception& e) {
        descriptor.Log(ErrorLine(kReadFailed, name, e), kLevelError);
    } catch (const std::exception& e) {
        descriptor.Log((boost::format(kReadFailedStd) % name % e.what()).str(), kLevelError);
    }
    return fd >= 0;
}

int32_t SharedMemoryReaderBase::ReadAll(std::vector<SharedMemoryItem>& items) {
    items.clear();
    if (!opened && !Open()) return 0;
    if (address == nullptr || mappedSize < kHeaderSize) return 0;
    const char* base = static_cast<const char*>(address);
    const int32_t count = LoadAt<int32_t>(base, kCountOffset);
    if (count <= 0) return 0;

    std::size_t offset = kHeaderSize;
    for (int32_t i = 0; i < count; ++i) {
        if (mappedSize - offset < sizeof(uint32_t)) break;
        const int32_t n = LoadAt<int32_t>(base, offset);
        offset += sizeof(uint32_t);
        if (n < 0 || static_cast<std::size_t>(n) > mappedSize - offset) break;
        const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(n), recordSize);
        char* bytes = new char[length]();
        std::memcpy(bytes, base + offset, static_cast<std::size_t>(n));
        items.emplace_back(bytes, static_cast<uint32_t>(length));
        offset += static_cast<std::size_t>(n);
    }
    return static_cast<int32_t>(items.size());
}

int32_t SharedMemoryReaderBase::WriteItems(const std::vector<SharedMemoryItem>& items) {
    if (!opened && !Open()) return 0;
    const std::string& name = descriptor.SegmentName();
    if (address == nullptr) {
        descriptor.Log((boost::format(kWriteNoMapping) % name).str(), kLevelError);
        return 0;
    }
    // A reader opened read only maps the segment read only; writing there would fault.
    if (!writable) {
        descriptor.Log((boost::format(kWriteReadOnly) % name).str(), kLevelError);
        return 0;
    }
    char* base = static_cast<char*>(address);
    if (mappedSize < sizeof(uint32_t)) {
        descriptor.Log((boost::format(kWriteTooSmall) % name % sizeof(uint32_t) % mappedSize).str(),
                       kLevelError);
        return 0;
    }
    StoreAt<uint32_t>(base, 0, kVersion);
    if (mappedSize < kHeaderSize) {
        descriptor.Log((boost::format(kWriteTooSmall) % name % kHeaderSize % mappedSize).str(),
                       kLevelError);
        return 0;
    }
    StoreAt<int32_t>(base, kCountOffset, static_cast<int32_t>(items.size()));

    uint64_t used = kHeaderSize;
    int32_t written = 0;
    for (const SharedMemoryItem& item : items) {
        const uint64_t start = used;
        used += sizeof(uint32_t) + item.size;
        if (used > mappedSize) break;
        StoreAt<uint32_t>(base, start, item.size);
        if (item.size > 0) std::memcpy(base + start + sizeof(uint32_t), item.data, item.size);
        ++written;
    }
    if (static_cast<std::size_t>(written) == items.size()) return written;

    StoreAt<int32_t>(base, kCountOffset, written);
    uint64_t total = kHeaderSize;
    for (const SharedMemoryItem& item : items) total += sizeof(uint32_t) + item.size;
    descriptor.Log((boost::format(kWritePartial) % name % total % mappedSize % written % items.size()).str(),
                   kLevelError);
    return written;
}

}  // namespace Corvanta::StdUtil
