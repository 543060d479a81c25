#include "foundation/system_utils.h"

#include <vector>

#include "foundation/text_utils.h"
#include "platform/format_message.h"
#include "platform/win_error.h"
#include "platform/win_known_folder.h"
#include "platform/win_memory.h"
#include "platform/win_module.h"
#include "platform/win_thread.h"

namespace Corvanta::StdUtil {

namespace {

constexpr DWORD kKnownFolderFlags = KF_FLAG_DONT_VERIFY | KF_FLAG_NO_ALIAS;  // 0x5000
constexpr DWORD kNeutralLanguage = 0x400;

bool IsSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

bool IsAsciiLetter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The generic form of a Windows path: root name ("C:" or "//server"), root directory "/",
// then the elements joined by "/", a trailing separator kept as one "/".
struct GenericPath {
    std::wstring text;
    size_t rootPathLength = 0;  // root name plus root directory
};

GenericPath ToGenericForm(const std::wstring& path) {
    GenericPath result;
    size_t i = 0;
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == L':') {
        result.text = path.substr(0, 2);
        i = 2;
    } else if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2])) {
        size_t end = 2;
        while (end < path.size() && !IsSeparator(path[end])) {
            ++end;
        }
        result.text = L"//" + path.substr(2, end - 2);
        i = end;
    }
    if (i < path.size() && IsSeparator(path[i])) {
        result.text += L'/';
        while (i < path.size() && IsSeparator(path[i])) {
            ++i;
        }
    }
    result.rootPathLength = result.text.size();
    while (i < path.size()) {
        size_t end = i;
        while (end < path.size() && !IsSeparator(path[end])) {
            ++end;
        }
        result.text.append(path, i, end - i);
        if (end < path.size()) {
            result.text += L'/';
            while (end < path.size() && IsSeparator(path[end])) {
                ++end;
            }
        }
        i = end;
    }
    return result;
}

// Asks a call that fills a path buffer with ever larger buffers until the path fits, so a
// long path is never cut to the 260 characters of a fixed buffer.
template <typename Fill>
std::wstring ReadPath(Fill fill) {
    std::vector<wchar_t> buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            return std::wstring(buffer.data());
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

const std::wstring& SystemDirectory() {
    // Looked up once; the static's initialisation makes concurrent first calls wait for one.
    static const std::wstring directory = [] {
        const UINT length = GetSystemDirectoryW(nullptr, 0);
        if (length == 0) {
            return std::wstring();
        }
        std::vector<wchar_t> buffer(length, L'\0');
        if (GetSystemDirectoryW(buffer.data(), length) == 0) {
            return std::wstring();
        }
        return std::wstring(buffer.data());
    }();
    return directory;
}

std::wstring TakeLocalText(wchar_t* text) {
    std::wstring result = text != nullptr ? std::wstring(text) : std::wstring();
    LocalFree(text);
    return result;
}

}  // namespace

std::wstring GetExecutablePath() {
    return NormalizePath(
        ReadPath([](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); }));
}

std::wstring NormalizePath(const std::wstring& path) {
    if (path.empty()) {
        return {};
    }
    std::wstring text = ToGenericForm(path).text;
    // A single leading forward slash before an element is the POSIX root: it stays.
    const bool posixAbsolute = path[0] == L'/' && text.size() > 1 && text[1] != L'/';
    if (!posixAbsolute) {
        text.erase(0, text.find_first_not_of(L'/'));
    }
    const std::wstring rootPath = text.substr(0, ToGenericForm(text).rootPathLength);
    while (!text.empty() && text.back() == L'/' && text != rootPath) {
        text.pop_back();
    }
    std::wstring collapsed;
    for (const wchar_t c : text) {
        if (!(c == L'/' && !collapsed.empty() && collapsed.back() == L'/')) {
            collapsed += c;
        }
    }
    return collapsed;
}

HMODULE LoadSystemLibrary(std::wstring fileName) {
    const std::wstring& directory = SystemDirectory();
    if (directory.empty()) {
        return nullptr;
    }
    return LoadLibraryW((directory + L"\\" + fileName).c_str());
}

std::wstring GetLocalAppDataPath() {
    PWSTR path = nullptr;
    std::wstring result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, kKnownFolderFlags, nullptr, &path)) && path != nullptr) {
        result = path;
    }
    CoTaskMemFree(path);
    return result;
}

std::wstring GetSystemErrorMessage(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, kNeutralLanguage,
                   reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring message = TakeLocalText(text);
    if (message.empty() && code == ERROR_MOD_NOT_FOUND) {
        return kModuleNotFoundMessage;
    }
    return message;
}

std::wstring GetModuleErrorMessage(DWORD code, HMODULE module) {
    if (module == nullptr) {
        return kNullModuleMessage;
    }
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE, module, code, kNeutralLanguage,
                   reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring message = TakeLocalText(text);
    return message.empty() ? std::wstring(kNoModuleMessage) : message;
}

void SetCurrentThreadName(std::string name) {
    using SetThreadDescriptionFunction = HRESULT (*)(HANDLE, LPCWSTR);
    // Older systems have no SetThreadDescription; then threads stay unnamed.
    static const auto setThreadDescription = [] {
        HMODULE kernelBase = LoadSystemLibrary(L"KernelBase.dll");
        return kernelBase == nullptr
                   ? nullptr
                   : reinterpret_cast<SetThreadDescriptionFunction>(GetProcAddress(kernelBase, "SetThreadDescription"));
    }();
    // A handler thread names itself after every request it takes: the same name again costs a
    // system call for nothing.
    thread_local std::string current;
    if (setThreadDescription != nullptr && name != current) {
        setThreadDescription(GetCurrentThread(), Utf8ToWideString(name).c_str());
        current = std::move(name);
    }
}

}  // namespace Corvanta::StdUtil
