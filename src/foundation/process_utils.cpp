#include "foundation/process_utils.h"

#include <filesystem>
#include <iostream>
#include <locale>
#include <system_error>

#include "foundation/text_utils.h"
#include "platform/win_error.h"
#include "platform/platform_text.h"
#include "platform/win_handle.h"
#include "platform/win_process.h"

namespace Corvanta::StdUtil {

namespace {

constexpr DWORD kQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x410
constexpr DWORD kNoExitCode = 0xFFFFFFFF;

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE Release() {
        const HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

bool SameNameIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    for (size_t i = 0; i < a.size(); ++i) {
        if (ctype.toupper(a[i]) != ctype.toupper(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether the process's executable is the one named: the same file name (letter case ignored,
// as on Windows), or a name that resolves to the same file, as a symbolic link such as
// /usr/bin/python3 -> python3.11 does.
bool IsNamedExecutable(const std::wstring& path, const std::wstring& name) {
    if (SameNameIgnoringCase(FileNamePart(path), FileNamePart(name))) {
        return true;
    }
    std::error_code error;
    return std::filesystem::equivalent(Platform::ToNativePath(path.c_str()), Platform::ToNativePath(name.c_str()),
                                       error);
}

// The executable path of an opened process, of any length.
std::wstring ModulePath(HANDLE process) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            K32GetModuleFileNameExW(process, nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

void PrintWaitFailure(int64_t pid, const std::wstring& name, DWORD error) {
    std::cout << "IsProcessRunning(" << pid << ", " << WideToUtf8(name)
              << "): WaitForSingleObject failed with error code " << error << std::endl;
}

void PrintExitCodeFailure(int64_t pid, const std::wstring& name) {
    std::cout << "IsProcessRunning(" << pid << ", " << WideToUtf8(name) << "): GetExitCodeProcess failed" << std::endl;
}

// An ended process's exit code. A code gone with a reaped process is no failure: the process
// ended, and nothing more is left to learn.
ProcessState EndedProcessState(HANDLE process, int64_t pid, const std::wstring& name, DWORD* exitCode, bool report) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
        if (GetLastError() == ERROR_NOT_FOUND) {
            return ProcessState::Ended;
        }
        if (report) {
            PrintExitCodeFailure(pid, name);
        }
        return ProcessState::Unknown;
    }
    *exitCode = code;
    return code == STILL_ACTIVE ? ProcessState::Running : ProcessState::Ended;
}

// A process that exists but refused query and read rights (another user's, or one that /proc
// hides): ask again with limited rights, which tell only whether it still runs; its name cannot
// be compared.
ProcessState LimitedProcessState(int64_t pid, const std::wstring& name, DWORD* exitCode) {
    ScopedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) {
        switch (GetLastError()) {
            case ERROR_ACCESS_DENIED:
                return ProcessState::Running;  // it exists, but nothing more can be learnt
            case ERROR_INVALID_PARAMETER:
                return ProcessState::Ended;
            default:
                return ProcessState::Unknown;
        }
    }
    const DWORD wait = WaitForSingleObject(process.get(), 0);
    if (wait == WAIT_FAILED) {
        PrintWaitFailure(pid, name, GetLastError());
        return ProcessState::Unknown;
    }
    if (wait != WAIT_TIMEOUT) {
        return ProcessState::Ended;
    }
    return EndedProcessState(process.get(), pid, name, exitCode, false);
}

}  // namespace

std::wstring FileNamePart(const std::wstring& path) {
    const size_t separator = path.find_last_of(L"/\\");
    if (separator != std::wstring::npos) {
        return path.substr(separator + 1);
    }
    if (path.size() >= 2 && path[1] == L':') {
        return path.substr(2);
    }
    return path;
}

std::vector<int64_t> FindProcessesByName(std::wstring name) {
    std::vector<int64_t> result;
    const std::wstring wanted = FileNamePart(name);
    if (wanted.empty()) {
        return result;
    }
    ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return result;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot.get(), &entry)) {
        return result;
    }
    const DWORD self = GetCurrentProcessId();
    do {
        if (entry.th32ProcessID == self) {
            continue;
        }
        std::wstring processName;
        ScopedHandle process(OpenProcess(kQueryAndRead, FALSE, entry.th32ProcessID));
        if (process) {
            DWORD code = 0;
            if (!GetExitCodeProcess(process.get(), &code)) {
                code = STILL_ACTIVE;
            }
            if (code == STILL_ACTIVE) {
                processName = entry.szExeFile;
            }
        }
        if (SameNameIgnoringCase(wanted, processName)) {
            result.push_back(entry.th32ProcessID);
            break;
        }
    } while (Process32NextW(snapshot.get(), &entry));
    return result;
}

int64_t GetProcessIdByName(std::wstring name) {
    const auto found = FindProcessesByName(std::move(name));
    return found.empty() ? 0 : found.front();
}

namespace {

// GetProcessState; a process found running leaves its handle in *kept (else null), so that
// later questions need not look it up again.
ProcessState LookUpProcessState(int64_t pid, const std::wstring& name, DWORD* exitCode, HANDLE* kept) {
    *exitCode = kNoExitCode;
    *kept = nullptr;
    if (pid == 0) {
        pid = GetProcessIdByName(name);
    }
    // Ids are 32 bits wide; a larger number would name another process once cut to size.
    if (pid < 1 || pid > static_cast<int64_t>(UINT32_MAX)) {
        return ProcessState::Ended;
    }
    ScopedHandle process(OpenProcess(SYNCHRONIZE | kQueryAndRead, FALSE, static_cast<DWORD>(pid)));
    if (!process) {
        switch (GetLastError()) {
            case ERROR_INVALID_PARAMETER:
                return ProcessState::Ended;
            case ERROR_ACCESS_DENIED:
                return LimitedProcessState(pid, name, exitCode);
            default:
                return ProcessState::Unknown;
        }
    }
    const DWORD wait = WaitForSingleObject(process.get(), 0);
    if (wait == WAIT_TIMEOUT) {
        const std::wstring path = FileNamePart(name).empty() ? std::wstring() : ModulePath(process.get());
        // A different executable means the id now belongs to another program.
        if (!path.empty() && !IsNamedExecutable(path, name)) {
            return ProcessState::Ended;
        }
        *kept = process.Release();
        return ProcessState::Running;
    }
    if (wait == WAIT_FAILED) {
        PrintWaitFailure(pid, name, GetLastError());
    }
    return EndedProcessState(process.get(), pid, name, exitCode, true);
}

}  // namespace

ProcessState GetProcessState(int64_t pid, std::wstring name, DWORD* exitCode) {
    HANDLE kept = nullptr;
    const ProcessState state = LookUpProcessState(pid, name, exitCode, &kept);
    const ScopedHandle closed(kept);
    return state;
}

ProcessWatch::ProcessWatch(int64_t pid, std::wstring name) : pid_(pid), name_(std::move(name)) {
    DWORD exitCode = 0;
    first_ = LookUpProcessState(pid_, name_, &exitCode, &process_);
}

ProcessWatch::~ProcessWatch() {
    const ScopedHandle closed(process_);
}

ProcessState ProcessWatch::State() const {
    if (first_ == ProcessState::Ended) {
        return ProcessState::Ended;
    }
    if (process_ == nullptr) {
        // Not examined in full when looked up (access denied, or /proc unreadable): ask again.
        DWORD exitCode = 0;
        return GetProcessState(pid_, name_, &exitCode);
    }
    switch (WaitForSingleObject(process_, 0)) {
        case WAIT_TIMEOUT:
            return ProcessState::Running;
        case WAIT_FAILED:
            return ProcessState::Unknown;
        default:
            return ProcessState::Ended;
    }
}

bool IsProcessRunning(int64_t pid, std::wstring name, DWORD* exitCode) {
    return GetProcessState(pid, std::move(name), exitCode) != ProcessState::Ended;
}

bool IsProcessRunning(int64_t pid, std::string name) {
    DWORD exitCode = 0;
    return IsProcessRunning(pid, Utf8ToWide(name), &exitCode);
}

bool IsProcessRunning(int64_t pid, std::wstring name) {
    DWORD exitCode = 0;
    return IsProcessRunning(pid, std::move(name), &exitCode);
}

}  // namespace Corvanta::StdUtil
