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

// What can be said of a process id. Ended: no process has the id (/proc and kill(pid, 0) agree;
// a thread id names no process), the process has ended, or the id now belongs to another
// program. Unknown: the process could not be examined (no descriptor left, /proc unreadable),
// which says nothing about its life; callers that would remove what belongs to the process
// keep it.
enum class ProcessState { Running, Ended, Unknown };

// Whether the process runs and, when `name` is not empty, still runs the executable of that
// file name (or one that `name` resolves to, through symbolic links). A pid of 0 looks the process up by name.
// *exitCode is 0xFFFFFFFF unless the process's exit code could be read. A process that exists but cannot be examined
// because access is denied (another user's, or hidden by /proc's hidepid) counts as running. Platform failures are
// printed to the standard output.
ProcessState GetProcessState(int64_t pid, std::wstring name, DWORD* exitCode);

// GetProcessState other than Ended: a process that could not be examined is not taken for
// dead.
bool IsProcessRunning(int64_t pid, std::wstring name, DWORD* exitCode);
bool IsProcessRunning(int64_t pid, std::string name);
bool IsProcessRunning(int64_t pid, std::wstring name);

// A process whose life one follows: looked up in full once, as GetProcessState does, then
// asked only whether that process still runs, which is all that can change (its executable
// cannot change while it runs, and a newer process under its id is told apart by its start
// time). A process that could not be examined in full is looked up in full at each question.
// Safe to ask from any number of threads.
class ProcessWatch {
public:
    ProcessWatch(int64_t pid, std::wstring name);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    ProcessState State() const;

private:
    int64_t pid_;
    std::wstring name_;
    // The process found running at the lookup; null otherwise.
    HANDLE process_ = nullptr;
    ProcessState first_ = ProcessState::Unknown;
};

}  // namespace Corvanta::StdUtil
