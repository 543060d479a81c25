#include "platform/win_memory.h"

#include <cstdlib>
#include <cstring>

#include "platform/win_error.h"

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    // malloc(0) may answer null; a zero-byte request still gets a block of its own.
    void* block = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return block;
}

HLOCAL LocalFree(HLOCAL block) {
    std::free(block);
    return nullptr;
}

LPVOID CoTaskMemAlloc(SIZE_T bytes) {
    return std::malloc(bytes ? bytes : 1);
}

void CoTaskMemFree(LPVOID block) {
    std::free(block);
}
