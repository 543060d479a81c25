#include "platform/win_process.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_text.h"
#include "platform/posix_util.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"

namespace {

using Corvanta::Platform::SetLastErrorFromErrno;

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The fields of /proc/<pid>/stat that the process calls use.
struct ProcStat {
    char state = '?';
    DWORD parent = 0;
    DWORD threads = 0;
    unsigned long long startTime = 0;
    std::optional<int> exitStatus;  // the wait status of an ended process (Linux 3.5 and later)
};

std::string ProcPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Sets errno when the file cannot be read.
std::optional<ProcStat> ReadProcStat(pid_t pid) {
    std::ifstream file(ProcPath(pid, "stat"));
    std::string text;
    if (!file || !std::getline(file, text)) {
        if (errno == 0) {
            errno = ENOENT;
        }
        return std::nullopt;
    }
    // The command name is in parentheses and may itself hold blanks and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        errno = EINVAL;
        return std::nullopt;
    }
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field 3 of proc(5), the state
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    if (fields.size() < 20) {
        errno = EINVAL;
        return std::nullopt;
    }
    ProcStat stat;
    stat.state = fields[0].empty() ? '?' : fields[0][0];
    stat.parent = static_cast<DWORD>(std::stoul(fields[1]));
    stat.threads = static_cast<DWORD>(std::stoul(fields[17]));
    stat.startTime = std::stoull(fields[19]);
    if (fields.size() >= 50) {
        stat.exitStatus = std::stoi(fields[49]);
    }
    return stat;
}

bool HasEnded(const ProcStat& stat) {
    return stat.state == 'Z' || stat.state == 'X';
}

// The executable path of a process; a binary replaced since it started still counts.
std::optional<std::string> ExecutablePath(pid_t pid) {
    auto target = Corvanta::Platform::ReadLink(ProcPath(pid, "exe"));
    if (target && target->size() > kDeletedSuffix.size() && target->ends_with(kDeletedSuffix)) {
        target->resize(target->size() - kDeletedSuffix.size());
    }
    return target;
}

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A process handle remembers the process's start time, so that a reused id is not
// mistaken for the process that was opened.
class ProcessObject : public Corvanta::Platform::KernelObject {
public:
    ProcessObject(pid_t pid, unsigned long long startTime) : pid(pid), startTime(startTime) {}
    const pid_t pid;
    const unsigned long long startTime;
};

class SnapshotObject : public Corvanta::Platform::KernelObject {
public:
    std::vector<PROCESSENTRY32W> entries;
    size_t next = 0;
};

std::optional<ProcessObject> ResolveProcess(HANDLE handle) {
    if (handle == kCurrentProcess) {
        const auto stat = ReadProcStat(getpid());
        return ProcessObject(getpid(), stat ? stat->startTime : 0);
    }
    auto object = Corvanta::Platform::HandleObject<ProcessObject>(handle);
    if (!object) {
        return std::nullopt;
    }
    return *object;
}

// The current state of the opened process: nullopt when it has been reaped or its id has
// been reused since the handle was opened.
std::optional<ProcStat> CurrentStat(const ProcessObject& process) {
    auto stat = ReadProcStat(process.pid);
    if (!stat || stat->startTime != process.startTime) {
        return std::nullopt;
    }
    return stat;
}

}  // namespace

HANDLE GetCurrentProcess() {
    return kCurrentProcess;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

BOOL IsWow64Process(HANDLE, PBOOL wow64) {
    if (wow64 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *wow64 = FALSE;
    return TRUE;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL /*inheritHandle*/, DWORD processId) {
    if (processId == 0 || processId > static_cast<DWORD>(INT_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto pid = static_cast<pid_t>(processId);
    errno = 0;
    const auto stat = ReadProcStat(pid);
    if (!stat) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const DWORD limitedRights = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
    if ((desiredAccess & ~limitedRights) != 0 && pid != getpid()) {
        // Other failures of the link (a zombie, a kernel thread) leave the process openable.
        if (!ExecutablePath(pid) && (errno == EACCES || errno == EPERM)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    return Corvanta::Platform::MakeHandle(std::make_shared<ProcessObject>(pid, stat->startTime));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const auto process = ResolveProcess(handle);
    if (!process) {
        return WAIT_FAILED;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto stat = CurrentStat(*process);
        if (!stat || HasEnded(*stat)) {
            return WAIT_OBJECT_0;
        }
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) {
            return WAIT_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
    const auto process = ResolveProcess(handle);
    if (!process || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto stat = CurrentStat(*process);
    if (!stat) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    if (!HasEnded(*stat)) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    if (!stat->exitStatus) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const int status = *stat->exitStatus;
    *exitCode = WIFSIGNALED(status) ? static_cast<DWORD>(128 + WTERMSIG(status))
                                    : static_cast<DWORD>(WEXITSTATUS(status));
    return TRUE;
}

DWORD K32GetModuleFileNameExW(HANDLE handle, HMODULE module, LPWSTR fileName, DWORD size) {
    const auto process = ResolveProcess(handle);
    if (!process || module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const auto path = ExecutablePath(process->pid);
    if (!path) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    if (!CurrentStat(*process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return Corvanta::Platform::CopyPathOut(Corvanta::Platform::FromNative(*path), fileName, size);
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) {
    if ((flags & TH32CS_SNAPPROCESS) == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<pid_t> pids;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && value > 0 && value <= INT_MAX) {
            pids.push_back(static_cast<pid_t>(value));
        }
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());

    auto snapshot = std::make_shared<SnapshotObject>();
    for (const pid_t pid : pids) {
        const auto stat = ReadProcStat(pid);
        if (!stat) {
            continue;  // ended while the list was read
        }
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(PROCESSENTRY32W);
        entry.th32ProcessID = static_cast<DWORD>(pid);
        entry.cntThreads = stat->threads;
        entry.th32ParentProcessID = stat->parent;
        if (const auto path = ExecutablePath(pid)) {
            const std::wstring name = Corvanta::Platform::FromNative(FileNamePart(*path));
            const size_t length = std::min<size_t>(name.size(), MAX_PATH - 1);
            std::wmemcpy(entry.szExeFile, name.data(), length);
            entry.szExeFile[length] = L'\0';
        }
        snapshot->entries.push_back(entry);
    }
    return Corvanta::Platform::MakeHandle(std::move(snapshot));
}

namespace {

BOOL NextEntry(HANDLE handle, PROCESSENTRY32W* entry, bool first) {
    auto snapshot = Corvanta::Platform::HandleObject<SnapshotObject>(handle);
    if (!snapshot) {
        return FALSE;
    }
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (first) {
        snapshot->next = 0;
    }
    if (snapshot->next >= snapshot->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *entry = snapshot->entries[snapshot->next++];
    return TRUE;
}

}  // namespace

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
    return NextEntry(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
    return NextEntry(snapshot, entry, false);
}
