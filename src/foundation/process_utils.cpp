#include "foundation/process_utils.h"

#include <iostream>
#include <locale>

#include "foundation/text_utils.h"
#include "platform/win_error.h"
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

// The executable path of an opened process, of any length.
std::wstring ModulePath(HANDLE process) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = K32GetModuleFileNameExW(process, nullptr, buffer.data(),
                                                     static_cast<DWORD>(buffer.size()));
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
    std::cout << "IsProcessRunning(" << pid << ", " << WideToUtf8(name) << "): GetExitCodeProcess failed"
              << std::endl;
}

// A process that exists but refused query and read rights (another user's): ask again with
// limited rights, which tell only whether it still runs; its name cannot be compared.
bool IsLimitedProcessRunning(int64_t pid, const std::wstring& name, DWORD* exitCode) {
    ScopedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     static_cast<DWORD>(pid)));
    if (!process) {
        return true;  // it exists, but nothing more can be learnt
    }
    const DWORD wait = WaitForSingleObject(process.get(), 0);
    if (wait == WAIT_FAILED) {
        PrintWaitFailure(pid, name, GetLastError());
        return false;
    }
    if (wait != WAIT_TIMEOUT) {
        return false;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
        return false;
    }
    *exitCode = code;
    return code == STILL_ACTIVE;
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

bool IsProcessRunning(int64_t pid, std::wstring name, DWORD* exitCode) {
    *exitCode = kNoExitCode;
    if (pid == 0) {
        pid = GetProcessIdByName(name);
    }
    // Ids are 32 bits wide; a larger number would name another process once cut to size.
    if (pid < 1 || pid > static_cast<int64_t>(UINT32_MAX)) {
        return false;
    }
    const std::wstring wanted = FileNamePart(name);
    ScopedHandle process(OpenProcess(SYNCHRONIZE | kQueryAndRead, FALSE, static_cast<DWORD>(pid)));
    if (!process) {
        if (GetLastError() != ERROR_ACCESS_DENIED) {
            return false;
        }
        return IsLimitedProcessRunning(pid, name, exitCode);
    }
    const DWORD wait = WaitForSingleObject(process.get(), 0);
    if (wait == WAIT_TIMEOUT) {
        if (wanted.empty()) {
            return true;
        }
        const std::wstring path = ModulePath(process.get());
        if (path.empty()) {
            return true;
        }
        // A different executable means the id now belongs to another program.
        return SameNameIgnoringCase(FileNamePart(path), wanted);
    }
    if (wait == WAIT_FAILED) {
        PrintWaitFailure(pid, name, GetLastError());
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
        PrintExitCodeFailure(pid, name);
        return false;
    }
    *exitCode = code;
    return code == STILL_ACTIVE;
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
