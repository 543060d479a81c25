#pragma once

// Reads of the machine-wide registry. Here the registry is a directory tree: key "A\B\C" is
// the directory <root>/A/B/C and a string value is a file of that name in it, holding the
// value's UTF-8 text (one trailing line end is not part of the value). <root> is
// $PX_REGISTRY_ROOT, else /etc/corvanta/registry. Only HKEY_LOCAL_MACHINE and reads exist.

#include <cstdint>

#include "platform/win_types.h"

using HKEY = HANDLE;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
using LPBYTE = BYTE*;

inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;

inline constexpr DWORD REG_SZ = 1;

// ERROR_FILE_NOT_FOUND when the key does not exist, ERROR_ACCESS_DENIED when it cannot be
// read. A key name with a "." or ".." part names no key.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);

// A string value as REG_SZ: its text and a terminating NUL, `*dataSize` bytes at most. A value
// that does not fit gives ERROR_MORE_DATA with the size it needs in `*dataSize` and leaves
// `data` alone; null `data` asks only for the size. ERROR_FILE_NOT_FOUND when there is no
// such value.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);

LSTATUS RegCloseKey(HKEY key);
