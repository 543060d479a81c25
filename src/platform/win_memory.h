#pragma once

// The two allocators whose blocks Windows calls hand to their callers: LocalAlloc
// (released with LocalFree) and the COM task allocator (released with CoTaskMemFree).

#include "platform/win_types.h"

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Returns null with ERROR_NOT_ENOUGH_MEMORY when the block cannot be had.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Returns null on success, as Windows does; a null block is accepted.
HLOCAL LocalFree(HLOCAL block);

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID block);
