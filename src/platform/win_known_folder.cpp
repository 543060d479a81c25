/*
 * Answers Windows' known-folder and environment queries from environment variables and the
 * password database. Each value is found as a native string, converted to wide characters, and
 * only then measured or copied, so sizes count wide characters rather than bytes. Folder paths go
 * out in a newly allocated block, environment values into the caller's buffer.
 */
#include "platform/win_known_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/platform_text.h"
#include "platform/win_error.h"
#include "platform/win_memory.h"

namespace {

// An unset variable and an empty one both come back as an empty string, which the folder look-ups
// treat as "not given".
std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string ProfileDirectory() {
    std::string home = EnvironmentValue("HOME");
    if (!home.empty()) {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to suggest; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry; only a null `found` tells that.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        // pw_dir points into `buffer`, so it is copied into the returned string before the buffer
        // goes.
        return found->pw_dir;
    }
    return {};
}

std::string LocalAppDataDirectory() {
    // XDG: a relative value is to be ignored.
    const std::string dataHome = EnvironmentValue("XDG_DATA_HOME");
    if (!dataHome.empty() && dataHome.front() == '/') {
        return dataHome;
    }
    const std::string profile = ProfileDirectory();
    // Without a profile the result stays empty; appending anyway would give "/.local/share" at the
    // root.
    return profile.empty() ? std::string() : profile + "/.local/share";
}

}  // namespace

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD /*flags*/, HANDLE token, PWSTR* path) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    *path = nullptr;
    if (token != nullptr) {
        return E_INVALIDARG;
    }
    std::string directory;
    if (folderId.id == FOLDERID_LocalAppData.id) {
        directory = LocalAppDataDirectory();
    } else if (folderId.id == FOLDERID_Profile.id) {
        directory = ProfileDirectory();
    } else {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    if (directory.empty()) {
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    const std::wstring wide = Corvanta::Platform::FromNative(directory);
    auto* block = static_cast<wchar_t*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    if (block == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::wmemcpy(block, wide.c_str(), wide.size() + 1);
    *path = block;
    return S_OK;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* value = std::getenv(Corvanta::Platform::ToNative(name).c_str());
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const std::wstring wide = Corvanta::Platform::FromNative(value);
    // With the value "abc", a size of 3 returns 4 and writes nothing; a size of 4 writes the text
    // with its terminator and returns 3.
    if (buffer == nullptr || size < wide.size() + 1) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return static_cast<DWORD>(wide.size());
}
