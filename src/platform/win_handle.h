#pragma once

// Handles of kernel objects (processes, tokens, snapshots). A handle names an object of
// the layer's own; CloseHandle releases it. Pseudo handles (GetCurrentProcess,
// GetCurrentThread) need no closing and CloseHandle accepts them.

#include <memory>

#include "platform/win_error.h"
#include "platform/win_types.h"

BOOL CloseHandle(HANDLE handle);

namespace Corvanta::Platform {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

// Registers the object and returns its new handle.
HANDLE MakeHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle when it is of type T; null (last error ERROR_INVALID_HANDLE)
// otherwise. The object stays alive while the returned pointer is held, even when another
// thread closes the handle meanwhile.
template <typename T>
std::shared_ptr<T> HandleObject(HANDLE handle);

std::shared_ptr<KernelObject> LookUpHandle(HANDLE handle);

template <typename T>
std::shared_ptr<T> HandleObject(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookUpHandle(handle));
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

}  // namespace Corvanta::Platform
