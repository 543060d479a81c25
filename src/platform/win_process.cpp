#include "platform/win_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/platform_text.h"
#include "platform/posix_util.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"

namespace {

using Corvanta::Platform::SetLastErrorFromErrno;

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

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

// The whole file, or nullopt with errno set. A file of one line (a /proc/<pid>/stat), which the
// kernel hands over in one read, ends at its line end: no second read is needed to see the end.
std::optional<std::string> ReadWholeFile(const std::string& path, bool oneLine = false) {
    const Corvanta::Platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        if (oneLine && text.back() == '\n') {
            break;
        }
    }
    return text;
}

// Sets errno when the file cannot be read (EIO when its text is not a stat line).
std::optional<ProcStat> ReadProcStat(pid_t pid) {
    const auto text = ReadWholeFile(ProcPath(pid, "stat"), true);
    if (!text) {
        return std::nullopt;
    }
    // The command name is in parentheses and may itself hold blanks, parentheses and line
    // ends; no later field holds a parenthesis.
    const size_t close = text->rfind(')');
    if (close == std::string::npos) {
        errno = EIO;
        return std::nullopt;
    }
    std::istringstream rest(text->substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field 3 of proc(5), the state
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    if (fields.size() < 20) {
        errno = EIO;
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

// The thread group of an id, from /proc/<pid>/status; nullopt with errno set when unreadable.
std::optional<pid_t> ThreadGroupOf(pid_t pid) {
    const auto text = ReadWholeFile(ProcPath(pid, "status"));
    if (!text) {
        return std::nullopt;
    }
    // The name on the first line has its line ends escaped, so "\nTgid:" cannot come from it.
    const size_t field = text->find("\nTgid:");
    if (field == std::string::npos) {
        errno = EIO;
        return std::nullopt;
    }
    return static_cast<pid_t>(std::strtol(text->c_str() + field + 6, nullptr, 10));
}

// kill(pid, 0) settles what /proc could not tell: EPERM means that the process exists but
// belongs to another user, only ESRCH that there is none.
bool ProcessExists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// What reading /proc/<pid> said. Found: the stat of the process. Otherwise the outcome that the
// failure means: no process has the id (a thread id counts as none, as /proc/<tid> exists for
// every thread), the process exists but /proc hides it from this one (hidepid), or /proc could
// not be read (`error`, an errno value), which says nothing about the process.
struct Lookup {
    enum class Outcome { Found, NoSuchProcess, Hidden, Unreadable } outcome;
    ProcStat stat{};
    int error = 0;
};

Lookup LookUpProcess(pid_t pid) {
    auto stat = ReadProcStat(pid);
    int error = errno;
    if (stat) {
        const auto group = ThreadGroupOf(pid);
        if (group) {
            if (*group != pid) {
                return {Lookup::Outcome::NoSuchProcess};
            }
            return {Lookup::Outcome::Found, *stat};
        }
        error = errno;
    }
    if (!ProcessExists(pid)) {
        return {Lookup::Outcome::NoSuchProcess};
    }
    if (error == ENOENT || error == EACCES || error == EPERM) {
        return {Lookup::Outcome::Hidden};
    }
    return {Lookup::Outcome::Unreadable, {}, error};
}

bool HasEnded(const ProcStat& stat) {
    return stat.state == 'Z' || stat.state == 'X';
}

std::optional<std::string> ExecutablePath(pid_t pid) {
    return Corvanta::Platform::ReadExecutableLink(ProcPath(pid, "exe"));
}

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A process handle remembers the process's start time, so that a reused id is not
// mistaken for the process that was opened, and the exit status once it has seen one, so that
// the code outlives a reaping as it outlives the process on Windows.
class ProcessObject : public Corvanta::Platform::KernelObject {
public:
    ProcessObject(pid_t pid, const ProcStat& stat) : pid(pid), startTime(stat.startTime) { Observe(stat); }
    const pid_t pid;
    const unsigned long long startTime;

    void Observe(const ProcStat& stat) {
        if (stat.exitStatus && HasEnded(stat)) {
            exitStatus_ = *stat.exitStatus;
        }
    }
    std::optional<int> ExitStatus() const {
        const int status = exitStatus_;
        return status < 0 ? std::nullopt : std::optional<int>(status);
    }

private:
    std::atomic<int> exitStatus_{-1};
};

class SnapshotObject : public Corvanta::Platform::KernelObject {
public:
    std::vector<PROCESSENTRY32W> entries;
    size_t next = 0;
};

std::shared_ptr<ProcessObject> ResolveProcess(HANDLE handle) {
    if (handle == kCurrentProcess) {
        const auto stat = ReadProcStat(getpid());
        return std::make_shared<ProcessObject>(getpid(), stat.value_or(ProcStat{}));
    }
    return Corvanta::Platform::HandleObject<ProcessObject>(handle);
}

// The current state of the opened process. nullopt with `error` 0 when it has been reaped or
// its id has been reused since the handle was opened; with an errno value when /proc could not
// be read.
std::optional<ProcStat> CurrentStat(ProcessObject& process, int& error) {
    error = 0;
    const auto stat = ReadProcStat(process.pid);
    if (!stat) {
        const int readError = errno;
        if (readError != ENOENT && ProcessExists(process.pid)) {
            error = readError;
        }
        return std::nullopt;
    }
    if (stat->startTime != process.startTime) {
        return std::nullopt;
    }
    process.Observe(*stat);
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
    const Lookup found = LookUpProcess(pid);
    switch (found.outcome) {
        case Lookup::Outcome::Found:
            break;
        case Lookup::Outcome::NoSuchProcess:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        case Lookup::Outcome::Hidden:
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        case Lookup::Outcome::Unreadable:
            SetLastErrorFromErrno(found.error);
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
    return Corvanta::Platform::MakeHandle(std::make_shared<ProcessObject>(pid, found.stat));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const auto process = ResolveProcess(handle);
    if (!process) {
        return WAIT_FAILED;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int error = 0;
        const auto stat = CurrentStat(*process, error);
        if (error != 0) {
            SetLastErrorFromErrno(error);
            return WAIT_FAILED;
        }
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
    int error = 0;
    const auto stat = CurrentStat(*process, error);
    if (error != 0) {
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    if (stat && !HasEnded(*stat)) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    const auto status = process->ExitStatus();
    if (!status) {
        SetLastError(stat ? ERROR_NOT_SUPPORTED : ERROR_NOT_FOUND);
        return FALSE;
    }
    *exitCode =
        WIFSIGNALED(*status) ? static_cast<DWORD>(128 + WTERMSIG(*status)) : static_cast<DWORD>(WEXITSTATUS(*status));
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
    int error = 0;
    if (!CurrentStat(*process, error)) {
        SetLastError(error != 0 ? Corvanta::Platform::Win32ErrorFromErrno(error) : ERROR_INVALID_HANDLE);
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
