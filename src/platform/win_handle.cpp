/*
 * Maps opaque handle values to shared kernel objects in one process-wide table guarded by a mutex.
 * MakeHandle adds an entry, LookUpHandle hands out a further reference, and CloseHandle drops the
 * table's own, so an object dies with its last holder.
 */
#include "platform/win_handle.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/win_error.h"

namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<Corvanta::Platform::KernelObject>> objects;
    // MakeHandle adds 4 before use, so the first handle is 0x1004.
    std::uintptr_t next = 0x1000;
};

// Built on first use, so static initialisers elsewhere may already make handles.
HandleTable& Handles() {
    static HandleTable table;
    return table;
}

bool IsPseudoHandle(HANDLE handle) {
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    return value == -1 || value == -2;
}

}  // namespace

BOOL CloseHandle(HANDLE handle) {
    if (IsPseudoHandle(handle)) {
        return TRUE;
    }
    // Declared outside the locked block so that the object's destructor runs after the mutex is
    // released; a destructor that closes another handle would otherwise deadlock.
    std::shared_ptr<Corvanta::Platform::KernelObject> released;
    {
        auto& table = Handles();
        std::lock_guard lock(table.mutex);
        auto it = table.objects.find(handle);
        if (it == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        released = std::move(it->second);
        table.objects.erase(it);
    }
    return TRUE;
}

namespace Corvanta::Platform {

HANDLE MakeHandle(std::shared_ptr<KernelObject> object) {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    // Handle values are counters, never addresses, so a stale handle cannot name a new object
    // that happens to reuse the old one's memory.
    table.next += 4;
    const auto handle = reinterpret_cast<HANDLE>(table.next);
    table.objects.emplace(handle, std::move(object));
    return handle;
}

// Gives null for an unknown or closed handle and leaves the last error alone; HandleObject sets
// it.
std::shared_ptr<KernelObject> LookUpHandle(HANDLE handle) {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(handle);
    return it == table.objects.end() ? nullptr : it->second;
}

}  // namespace Corvanta::Platform
