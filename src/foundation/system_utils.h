#pragma once

#include <string>

#include "platform/win_types.h"

// Paths, system libraries, message texts of error codes and thread names. Nothing here
// keeps state except the cached system directory and SetThreadDescription's address, and
// nothing logs.
namespace Corvanta::StdUtil {

inline constexpr const wchar_t* kModuleNotFoundMessage = L"The specified module could not be found.";
inline constexpr const wchar_t* kNullModuleMessage = L"hModule cannot be NULL.";
inline constexpr const wchar_t* kNoModuleMessage = L"Failed to get the message from the specified module.";

// The host process's executable (not this library's file), normalised.
std::wstring GetExecutablePath();

// Generic form with forward slashes, no leading separators, no trailing one unless the text is
// a root such as "C:/", runs of separators as one: "C:\dir\\sub\" gives "C:/dir/sub",
// "\\server\share\app.exe" gives "server/share/app.exe". A POSIX absolute path (one leading
// "/" and at least one element) stays absolute: "/usr/bin/host".
std::wstring NormalizePath(const std::wstring& path);

// Loads a library from the system directory; null when that directory is unknown or loading
// fails. The module stays loaded.
HMODULE LoadSystemLibrary(std::wstring fileName);

// The user's LocalAppData folder; empty when it cannot be had.
std::wstring GetLocalAppDataPath();

// The system's text for a Win32 code, line end included; empty for a code without text, except
// 126, which gives kModuleNotFoundMessage.
std::wstring GetSystemErrorMessage(DWORD code);

// The text of a code in a module's message table (the cryptor passes NTSTATUS values with
// NTDLL's handle); kNullModuleMessage for a null module, kNoModuleMessage when there is none.
std::wstring GetModuleErrorMessage(DWORD code, HMODULE module);

// Names the calling thread for debuggers (at most 15 bytes survive on Linux).
void SetCurrentThreadName(std::string name);

}  // namespace Corvanta::StdUtil
