#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace Corvanta::StdUtil {

// A shared use count with virtual release, so that copies of an item can share its bytes.
class RefCountBase {
public:
    RefCountBase() = default;
    RefCountBase(const RefCountBase&) = delete;
    RefCountBase& operator=(const RefCountBase&) = delete;

    virtual void ReleaseData() = 0;
    virtual void DeleteThis() = 0;
    virtual ~RefCountBase() = default;

    void AddRef() { useCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one use; the last one releases the data and the count itself.
    void Release() {
        if (useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ReleaseData();
            DeleteThis();
        }
    }

    std::atomic<uint32_t> useCount{1};
};

class SharedMemoryItemRefCount final : public RefCountBase {
public:
    explicit SharedMemoryItemRefCount(char* data) : data_(data) {}
    void ReleaseData() override {
        delete[] data_;
        data_ = nullptr;
    }
    void DeleteThis() override { delete this; }

private:
    char* data_;
};

// One item of a shared-memory segment: its size and bytes. Copies share the bytes; the last
// copy to go frees them.
struct SharedMemoryItem {
    uint32_t size = 0;
    char* data = nullptr;
    RefCountBase* refCount = nullptr;

    SharedMemoryItem() = default;
    // Takes ownership of `bytes` (allocated with new[]) holding `length` bytes.
    SharedMemoryItem(char* bytes, uint32_t length)
        : size(length), data(bytes), refCount(new SharedMemoryItemRefCount(bytes)) {}
    SharedMemoryItem(const SharedMemoryItem& other) : size(other.size), data(other.data), refCount(other.refCount) {
        if (refCount != nullptr) refCount->AddRef();
    }
    SharedMemoryItem(SharedMemoryItem&& other) noexcept : size(other.size), data(other.data), refCount(other.refCount) {
        other.size = 0;
        other.data = nullptr;
        other.refCount = nullptr;
    }
    SharedMemoryItem& operator=(SharedMemoryItem other) noexcept {
        Swap(other);
        return *this;
    }
    ~SharedMemoryItem() {
        if (refCount != nullptr) refCount->Release();
    }

    void Swap(SharedMemoryItem& other) noexcept {
        std::swap(size, other.size);
        std::swap(data, other.data);
        std::swap(refCount, other.refCount);
    }
};

}  // namespace Corvanta::StdUtil
