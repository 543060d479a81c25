#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_types.h"

// Finding a process by its executable name and telling whether a process still runs.
namespace Corvanta::StdUtil {

// The file-name part of a Windows path in generic form: what follows the last "/" or "\" (or
// a drive's ":"), as the path library of that platform gives it.
std::wstring FileNamePart(const std::wstring& path);

// The first process other than the caller whose executable file name equals the file-name part
// of `name` (letter case ignored) and that the caller may query and read; at most one id.
std::vector<int64_t> FindProcessesByName(std::wstring name);

// The id FindProcessesByName finds, or 0.
int64_t GetProcessIdByName(std::wstring name);

// Whether the process runs and, when `name` is not empty, still runs the executable of that
// file name. A pid of 0 looks the process up by name. *exitCode is 0xFFFFFFFF unless the
// process's exit code could be read. A process that exists but cannot be examined because
// access is denied counts as running. Platform failures are printed to the standard output.
bool IsProcessRunning(int64_t pid, std::wstring name, DWORD* exitCode);
bool IsProcessRunning(int64_t pid, std::string name);
bool IsProcessRunning(int64_t pid, std::wstring name);

}  // namespace Corvanta::StdUtil
