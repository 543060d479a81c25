#pragma once

// Small POSIX helpers shared by the layer's sources.

#include <optional>
#include <string>

#include "platform/win_types.h"

namespace Corvanta::Platform {

// The target of a symbolic link, of any length; nullopt with errno set on failure.
std::optional<std::string> ReadLink(const std::string& path);

// The executable path behind a /proc/<pid>/exe link, without the " (deleted)" that Linux
// appends once the file has been replaced or removed (a package upgrade): the process still
// runs that program, and every caller compares the path in this one form.
std::optional<std::string> ReadExecutableLink(const std::string& link);

// The file-path copy rule of the module calls: the whole text and its length when it fits
// with its terminator, else size - 1 characters, a NUL, the result `size` and
// ERROR_INSUFFICIENT_BUFFER as the last error.
DWORD CopyPathOut(const std::wstring& text, LPWSTR buffer, DWORD size);

}  // namespace Corvanta::Platform
