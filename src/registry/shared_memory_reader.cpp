/*
 * Reads and rewrites a file-backed shared segment, an eight-byte header followed by
 * length-prefixed items, under a lock taken through the descriptor. Open takes the lock, then
 * opens or creates the file and maps it; ReadAll and WriteItems open on demand and work on that
 * mapping, and Close gives up both. WriteItems checks that writing is still allowed, counts how
 * many items fit and leaves the order of the stores to WriteInOrder. Failed system calls travel as
 * Boost exceptions and are turned into log lines where the file is opened or created.
 */
#include "registry/shared_memory_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "registry/shared_dir.h"

namespace Corvanta::StdUtil {
namespace {

constexpr uint32_t kAccessReadWrite = 0xC0000000u;
constexpr uint32_t kAccessRead = 0x80000000u;
// The version takes bytes 0 to 3 and the count bytes 4 to 7, so the first item's size field is at
// offset 8.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kCountOffset = 4;
constexpr uint32_t kVersion = 1;
// Stands in for a descriptor size of 0, both when a new file is sized and when Map bounds the
// view; the two uses must agree, or a new segment would not be mapped whole.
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
constexpr const char* kLockLost =
    "Not writing shared memory %1%: its inter-process mutex was removed while this process held it";
constexpr const char* kWritePartial =
    "Failed to write to shared memory %1%. Data size (%2% bytes) exceeds shared memory size (%3% bytes). "
    "Only %4% of %5% items written to shared memory.";

// Takes the error as an argument, so errno is read before building the exception can change it.
[[noreturn]] void ThrowErrno(int error) {
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

// The segment beside the lock file that the descriptor holds: the two belong to one directory.
std::string SegmentPath(SharedMemoryDescriptor& descriptor) {
    return descriptor.Directory() + "/" + descriptor.SegmentName();
}

// Throws where FileSize and UsableSize return 0: while mapping, a size that cannot be read must
// not pass for an empty file.
uint64_t FileSizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowErrno(errno);
    return static_cast<uint64_t>(st.st_size);
}

// Goes through memcpy because items are packed without padding: a 5-byte item at offset 8 ends at
// 17, where the next size field is unaligned.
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

// Keeps the compiler from moving stores across it, so that a writer killed between two steps
// leaves the first step done and the second not begun.
void StoreBarrier() {
    // A signal fence restrains the compiler alone and issues no processor fence, so it gives no
    // ordering to a process reading at the same moment on another core.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The number logged is Boost's own error code, which error_info derives from errno, not errno
// itself. The format needs exactly three placeholders, since boost::format throws on a mismatch by
// default.
std::string ErrorLine(const char* format, const std::string& name,
                      const boost::interprocess::interprocess_exception& e) {
    return (boost::format(format) % name % static_cast<int>(e.get_error_code()) % e.what()).str();
}

}  // namespace

// Opens nothing and keeps a reference to the descriptor, which must outlive this object because
// Close unlocks through it.
SharedMemoryReaderBase::SharedMemoryReaderBase(SharedMemoryDescriptor& descriptor_, OpenMode mode_,
                                               std::size_t recordSize_, std::size_t voidingByte_)
    : descriptor(descriptor_), mode(mode_), recordSize(recordSize_), voidingByte(voidingByte_) {}

SharedMemoryReaderBase::~SharedMemoryReaderBase() {
    Close();
}

// A second call on an open reader returns at once and takes no second lock. After a failure past
// the lock, the file is closed and the lock given back, so the caller has nothing to undo.
bool SharedMemoryReaderBase::Open() {
    if (opened) return true;
    bool locked = false;
    try {
        if (!descriptor.Lock()) return false;
        locked = true;
        bool ok = false;
        switch (mode) {
            case OpenReadWrite:
                ok = OpenOrCreate(kAccessReadWrite);
                break;
            case OpenReadWriteExisting:
                ok = OpenExisting();
                break;
            default:
                ok = OpenOrCreate(kAccessRead);
                break;
        }
        if (ok) {
            opened = true;
            return true;
        }
        // The open may have failed after the file descriptor was stored, for instance in mmap, so
        // it is closed here.
        Unmap();
        descriptor.Unlock();
        return false;
    } catch (...) {
        std::cout << kOpenException << std::endl;
        // If Lock itself threw, `locked` is still false and there is no lock to give back.
        if (locked && !opened) {
            Unmap();
            descriptor.Unlock();
        }
        return opened;
    }
}

// The flag is cleared first, so an explicit Close followed by the destructor unlocks once.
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

// Asks for the file size anew on each call, since another process can change it after the mapping
// was made: with 4096 bytes mapped and the file cut to 100, the result is 100; if the file grew,
// it stays 4096.
std::size_t SharedMemoryReaderBase::UsableSize() const {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return std::min<std::size_t>(mappedSize, static_cast<uint64_t>(st.st_size));
}

// Needs an open `fd` and throws on failure. With a capacity of 4096, a 1000-byte file is mapped at
// 1000 bytes and a 10000-byte file at 4096.
void SharedMemoryReaderBase::Map(bool writable_) {
    // The segment's capacity bounds the view, so that a huge file costs no more than a sound one.
    const uint64_t capacity = descriptor.Size() < 1 ? kSizeWhenUnset : descriptor.Size();
    const uint64_t size = std::min(FileSizeOf(fd), capacity);
    writable = writable_;
    // An empty file has nothing to map; the reader is open with no mapped region.
    if (size == 0) return;
    // A sparse file faults the first store into an unbacked page when the file system is full:
    // its blocks are reserved first, so that no space is a failed open.
    if (writable) Ipc::ReserveNamedObjectFile(fd, static_cast<off_t>(size));
    void* mapping = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) ThrowErrno(errno);
    // Set only once mmap has succeeded, so after a throw Unmap finds no region and just closes the
    // file.
    address = mapping;
    mappedSize = size;
}

// Copes with any partial state: no file, a file without a mapping (empty, or mmap failed), or
// both. Resetting the fields makes a repeated call harmless.
void SharedMemoryReaderBase::Unmap() {
    if (address != nullptr) ::munmap(address, mappedSize);
    address = nullptr;
    mappedSize = 0;
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Only a missing file falls through to creation, and only for read-write access; any other open
// error is logged and returns false.
bool SharedMemoryReaderBase::OpenOrCreate(uint32_t access) {
    const bool readWrite = access == kAccessReadWrite;
    const std::string& name = descriptor.SegmentName();
    std::string path;
    try {
        path = SegmentPath(descriptor);
        fd = OpenFile(path, readWrite ? O_RDWR : O_RDONLY);
        if (fd < 0) {
            if (errno != ENOENT) ThrowErrno(errno);
        } else {
            struct stat st {};
            // Growing comes before Map, which takes its length from the file. ftruncate keeps the
            // present bytes and adds zeros, so a 1000-byte segment raised to 4096 keeps its header
            // and items. A read-only open leaves the size alone.
            if (readWrite && ::fstat(fd, &st) == 0) {
                const auto size = static_cast<uint64_t>(st.st_size);
                const uint64_t required = descriptor.Size();
                if (size < required) {
                    descriptor.Log((boost::format(kGrowing) % name % size % required % required).str(), kLevelInfo);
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
    // If the file was opened but mapping it threw, this still returns true: the segment counts as
    // open without a region, so ReadAll yields 0 and WriteItems logs and writes nothing.
    return fd >= 0;
}

// A negative result sends the callers to errno, which therefore has to survive from the open to
// the return.
int SharedMemoryReaderBase::OpenFile(const std::string& path, int access) {
    mode_t loosened = 0;
    const int file = Ipc::OpenNamedObjectFile(path, access, &loosened);
    if (loosened != 0) descriptor.LogMadePrivate(path, loosened);
    return file;
}

// `created` separates a file made by this call, which is sized, given a zeroed header and passed
// to InheritDacl, from one that appeared in the meantime, whose contents must be kept.
bool SharedMemoryReaderBase::CreateSegment(const std::string& path) {
    bool created = true;
    fd = Ipc::CreateNamedObjectFile(path);
    if (fd < 0 && errno == EEXIST) {
        // Made by a process that does not take the lock; use it as it stands.
        created = false;
        fd = OpenFile(path, O_RDWR);
    }
    if (fd < 0) ThrowErrno(errno);
    if (created) {
        const uint64_t size = descriptor.Size() < 1 ? kSizeWhenUnset : descriptor.Size();
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) ThrowErrno(errno);
    }
    Map(true);
    if (created && address != nullptr && mappedSize >= kHeaderSize) {
        // A count of zero makes the new segment read as empty.
        std::memset(address, 0, kHeaderSize);
    }
    if (created) descriptor.InheritDacl(descriptor.SegmentName());
    return true;
}

// Neither creates nor grows the segment. A missing file is reported on standard output rather than
// in the descriptor's log.
bool SharedMemoryReaderBase::OpenExisting() {
    const std::string& name = descriptor.SegmentName();
    try {
        fd = OpenFile(SegmentPath(descriptor), O_RDWR);
        if (fd < 0) {
            if (errno == ENOENT) {
                // The cast prints the value as a signed number: 0xC0000000 comes out as
                // -1073741824.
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

// Clears `items` first, so each early return leaves the vector empty. The count and sizes in the
// segment are checked against the usable bytes, and the walk ends at the first item that does not
// fit, keeping those before it.
int32_t SharedMemoryReaderBase::ReadAll(std::vector<SharedMemoryItem>& items) {
    items.clear();
    if (!opened && !Open()) return 0;
    if (address == nullptr) return 0;
    const std::size_t size = UsableSize();
    if (size < kHeaderSize) return 0;
    const char* base = static_cast<const char*>(address);
    const int32_t count = LoadAt<int32_t>(base, kCountOffset);
    if (count <= 0) return 0;

    std::size_t offset = kHeaderSize;
    for (int32_t i = 0; i < count; ++i) {
        // The subtraction cannot wrap, because `offset` only advances after a check against
        // `size`. With 20 usable bytes, an item at 8 leaves 8 bytes after its size field, so a
        // stored size of 10 ends the walk.
        if (size - offset < sizeof(uint32_t)) break;
        const int32_t n = LoadAt<int32_t>(base, offset);
        offset += sizeof(uint32_t);
        if (n < 0 || static_cast<std::size_t>(n) > size - offset) break;
        // An empty item uses up one of the listed count but is not returned, so the result can be
        // below the stored count.
        if (n == 0) continue;
        // Pads short items with zeros so that a whole record can be read from each: with a record
        // size of 16, a stored 10 bytes become a 16-byte item whose last 6 are zero, while 20
        // stored bytes stay 20.
        const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(n), recordSize);
        char* bytes = new char[length]();
        std::memcpy(bytes, base + offset, static_cast<std::size_t>(n));
        // The item takes over the array and frees it with its last copy.
        items.emplace_back(bytes, static_cast<uint32_t>(length));
        offset += static_cast<std::size_t>(n);
    }
    return static_cast<int32_t>(items.size());
}

// Returns how many items were written; each refusal below returns 0, and LockLost tells the caller
// which of them calls for a retry.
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
    // A process that found the lock stuck (this one stopped for a while) removed it and may have
    // written since: the view read under the old lock is stale, and writing it would wipe that.
    if (!descriptor.LockStillNamed()) {
        descriptor.Log((boost::format(kLockLost) % name).str(), kLevelError);
        lockLost = true;
        return 0;
    }
    char* base = static_cast<char*>(address);
    const std::size_t size = UsableSize();
    if (size < sizeof(uint32_t)) {
        descriptor.Log((boost::format(kWriteTooSmall) % name % sizeof(uint32_t) % size).str(), kLevelError);
        return 0;
    }
    // Stored before the check for a full header, so a segment with only 4 to 7 usable bytes still
    // receives its version.
    StoreAt<uint32_t>(base, 0, kVersion);
    if (size < kHeaderSize) {
        descriptor.Log((boost::format(kWriteTooSmall) % name % kHeaderSize % size).str(), kLevelError);
        return 0;
    }

    // Finds the longest run of leading items that fits; a smaller item after the first misfit is
    // not tried. With 100 bytes and items of 40, 40 and 10, the sum goes 52, 96, 110, so two are
    // written.
    uint64_t used = kHeaderSize;
    std::size_t written = 0;
    for (const SharedMemoryItem& item : items) {
        used += sizeof(uint32_t) + item.size;
        if (used > size) break;
        ++written;
    }
    WriteInOrder(base, size, items, written);
    if (written == items.size()) return static_cast<int32_t>(written);

    // Summed again over the whole list, because the loop above stopped at the first misfit and the
    // message reports what the full data needs.
    uint64_t total = kHeaderSize;
    for (const SharedMemoryItem& item : items) total += sizeof(uint32_t) + item.size;
    descriptor.Log((boost::format(kWritePartial) % name % total % size % written % items.size()).str(), kLevelError);
    return static_cast<int32_t>(written);
}

// Readers see only the items the count lists, so every change happens where no reader looks, or
// leaves the place a whole record at every moment: an item past the listed ones is written
// before the count lists it; an item in place is rewritten only when the record it replaces is
// going, or is already listed before it (as when the records after a removed one move forward),
// and then voided first and restored last; the count is written at the end. Any other change
// (items of other sizes, records moving backwards, which this library never makes) first
// unlists the items from there on.
void SharedMemoryReaderBase::WriteInOrder(char* base, std::size_t size, const std::vector<SharedMemoryItem>& items,
                                          std::size_t count) {
    struct Slot {
        std::size_t offset;  // of the item's size field
        uint32_t size;
    };
    // Records the slots now listed, with bounds like those in ReadAll. A bad size ends the walk,
    // and whatever follows it is treated as unlisted space.
    std::vector<Slot> listed;
    const int32_t listedCount = LoadAt<int32_t>(base, kCountOffset);
    std::size_t offset = kHeaderSize;
    for (int32_t i = 0; i < listedCount && size - offset >= sizeof(uint32_t); ++i) {
        const int32_t n = LoadAt<int32_t>(base, offset);
        if (n < 0 || static_cast<std::size_t>(n) > size - offset - sizeof(uint32_t)) break;
        listed.push_back({offset, static_cast<uint32_t>(n)});
        offset += sizeof(uint32_t) + static_cast<std::size_t>(n);
    }
    const std::size_t listedEnd = offset;

    auto bytesOf = [](const SharedMemoryItem& item) { return std::string_view(item.data, item.size); };
    // These views point into the caller's items, not into the segment, so the keys stay unchanged
    // while the segment is rewritten.
    std::unordered_set<std::string_view> kept;
    for (std::size_t i = 0; i < count; ++i) kept.insert(bytesOf(items[i]));
    std::unordered_set<std::string_view> placed;
    bool unlisted = false;

    offset = kHeaderSize;
    for (std::size_t i = 0; i < count; ++i) {
        const SharedMemoryItem& item = items[i];
        char* data = base + offset + sizeof(uint32_t);
        const std::string_view bytes = bytesOf(item);
        // While nothing is unlisted, the earlier items have matched the sizes of their slots, so
        // `offset` equals `listed[i].offset` and comparing sizes is enough.
        const bool sameSlot = !unlisted && i < listed.size() && listed[i].size == item.size;
        if (sameSlot && std::string_view(data, item.size) == bytes) {
            // Already there.
        } else if (sameSlot && (!kept.contains(std::string_view(data, item.size)) ||
                                placed.contains(std::string_view(data, item.size)))) {
            // Turning equal-sized A, B, C into B, C: slot 0 holds A, which is going, and takes B;
            // slot 1 holds B, already placed in slot 0, and takes C. A writer killed in between
            // leaves a record listed twice, not lost.
            if (voidingByte < item.size) {
                data[voidingByte] = 0;
                StoreBarrier();
                // Copies around the voiding byte, which must stay zero until the rest is in place:
                // for offset 3 in a 10-byte item, bytes 0 to 2 and then the 6 bytes from 4 on.
                std::memcpy(data, item.data, voidingByte);
                std::memcpy(data + voidingByte + 1, item.data + voidingByte + 1, item.size - voidingByte - 1);
                StoreBarrier();
                // A single byte cannot be half written, so this store switches the record from
                // void to complete.
                data[voidingByte] = item.data[voidingByte];
            } else {
                // Taken when the record has no voiding byte, since kNoVoidingByte exceeds any item
                // size, or when the item is too short to contain it.
                std::memcpy(data, item.data, item.size);
            }
        } else {
            // Turning A, B into B, A lands here: slot 0 holds A, which is still wanted and not yet
            // placed, so the count drops to 0 before the overwrite. An item appended at
            // `listedEnd` overwrites nothing listed and skips this.
            if (!unlisted && offset < listedEnd) {
                StoreAt<int32_t>(base, kCountOffset, static_cast<int32_t>(i));
                StoreBarrier();
                unlisted = true;
            }
            StoreAt<uint32_t>(base, offset, item.size);
            if (item.size > 0) std::memcpy(data, item.data, item.size);
        }
        placed.insert(bytes);
        offset += sizeof(uint32_t) + item.size;
    }
    StoreBarrier();
    // Lists appended items, relists any that were unlisted above, or drops the old tail, whose
    // bytes stay behind beyond the count.
    StoreAt<int32_t>(base, kCountOffset, static_cast<int32_t>(count));
}

}  // namespace Corvanta::StdUtil
