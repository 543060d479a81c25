#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "registry/shared_memory_descriptor.h"
#include "registry/shared_memory_item.h"

namespace Corvanta::StdUtil {

// How a reader or writer opens its segment.
enum OpenMode : int32_t {
    // Read only; a missing segment is not created.
    OpenReadOnly = 0,
    // Read and write; a missing segment is created and one below the minimum size grown.
    OpenReadWrite = 1,
    // Read and write of an existing segment as it is.
    OpenReadWriteExisting = 2,
};

// The segment: uint32 version, int32 count, then count items (uint32 size and that many
// bytes), little-endian and packed. A reader holds the segment's inter-process lock from its
// Open to its Close, so one read-modify-write is atomic across processes. Readers are
// short-lived: one per read or read-modify-write, closed by the destructor.
class SharedMemoryReaderBase {
public:
    virtual ~SharedMemoryReaderBase();
    SharedMemoryReaderBase(const SharedMemoryReaderBase&) = delete;
    SharedMemoryReaderBase& operator=(const SharedMemoryReaderBase&) = delete;

    // Takes the lock and opens the segment; true while both are held.
    bool Open();
    // Replaces `items` with the segment's items (each at least the record size long) and
    // returns their number; 0 when the segment cannot be opened.
    int32_t ReadAll(std::vector<SharedMemoryItem>& items);
    void Close();

    bool IsOpen() const { return opened; }
    // Whether a write found that the lock taken at Open had been removed meanwhile, and wrote
    // nothing: the caller closes, opens again and redoes its read-modify-write.
    bool LockLost() const { return lockLost; }
    // Size in bytes of the segment's file while open, else 0.
    uint64_t FileSize() const;

    // No byte of the record voids it while an item is rewritten in place.
    static constexpr std::size_t kNoVoidingByte = static_cast<std::size_t>(-1);

protected:
    // `voidingByte`: the offset in a record of a byte that, while zero, makes the record one
    // no reader takes for an entry (kNoVoidingByte when there is none).
    SharedMemoryReaderBase(SharedMemoryDescriptor& descriptor, OpenMode mode, std::size_t recordSize,
                           std::size_t voidingByte);
    int32_t WriteItems(const std::vector<SharedMemoryItem>& items);

private:
    // The part of the mapping that the file still backs; touching beyond it would fault.
    std::size_t UsableSize() const;
    void WriteInOrder(char* base, std::size_t size, const std::vector<SharedMemoryItem>& items, std::size_t count);

    bool OpenOrCreate(uint32_t access);
    // OpenNamedObjectFile, with a warning when the file had to be made private.
    int OpenFile(const std::string& path, int access);
    bool OpenExisting();
    bool CreateSegment(const std::string& path);
    void Map(bool writable);
    void Unmap();

    SharedMemoryDescriptor& descriptor;
    int fd = -1;
    void* address = nullptr;
    std::size_t mappedSize = 0;
    bool writable = false;
    OpenMode mode;
    bool opened = false;
    bool lockLost = false;
    std::size_t recordSize;
    std::size_t voidingByte;
};

// Reads the items of a segment whose records are of type T; shorter items read as if their
// missing tail were zero, and empty items are no records. A T that names a byte whose zero
// voids a record (T::kVoidingByte) lets the writer rewrite records in place without ever
// listing a torn one.
template <class T>
class SharedMemoryReader : public SharedMemoryReaderBase {
public:
    SharedMemoryReader(SharedMemoryDescriptor& descriptor, OpenMode mode)
        : SharedMemoryReaderBase(descriptor, mode, sizeof(T), VoidingByte()) {}

private:
    static constexpr std::size_t VoidingByte() {
        if constexpr (requires { T::kVoidingByte; }) {
            return T::kVoidingByte;
        } else {
            return kNoVoidingByte;
        }
    }
};

template <class T>
class SharedMemoryWriter : public SharedMemoryReader<T> {
public:
    SharedMemoryWriter(SharedMemoryDescriptor& descriptor, OpenMode mode) : SharedMemoryReader<T>(descriptor, mode) {}

    // Writes version 1, the items in order, stopping at the first that does not fit, and then
    // the count; returns the number written. The order is such that a writer killed at any
    // moment leaves no listed record torn and none of the records it keeps unlisted.
    int32_t Write(const std::vector<SharedMemoryItem>& items) { return this->WriteItems(items); }
};

}  // namespace Corvanta::StdUtil
