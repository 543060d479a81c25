#pragma once

// Loading modules. A module is a shared object opened with dlopen, or one of the system
// modules that Windows ships and this layer provides itself ("KernelBase.dll" with
// SetThreadDescription, "NTDLL.DLL" with the message table of status codes). The system
// directory is the directory of the C library.

#include <string_view>

#include "platform/win_types.h"

// Both "\" and "/" separate path elements, as on Windows. A system module is found by its
// file name (any letter case) alone or in the system directory.
HMODULE LoadLibraryW(LPCWSTR fileName);
// A module that is already loaded, without taking a reference; null when it is not.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

// The module's file path; a null module is the process's executable, named as
// K32GetModuleFileNameExW names it, also once replaced. A path that does not fit is cut to
// size - 1 characters, and the result is `size` with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// Writes the system directory and returns its length; when the buffer is too small (or
// null), returns the length that it needs, terminator included. 0 on failure.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

namespace Corvanta::Platform {

// The text of one message of a module's message table, or null when there is none.
using MessageTableLookup = const wchar_t* (*)(DWORD messageId);

// Gives a system module its message table for FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE)
// ("ntdll.dll" for the texts of NTSTATUS codes). Returns false when no system module has
// that file name; *previous, when given, receives the table it replaces.
bool SetSystemModuleMessageTable(std::wstring_view fileName, MessageTableLookup lookup,
                                 MessageTableLookup* previous = nullptr);

bool ModuleHasMessageTable(HMODULE module);
const wchar_t* ModuleMessageText(HMODULE module, DWORD messageId);

}  // namespace Corvanta::Platform
