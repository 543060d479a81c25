#include "platform/win_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/platform_text.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"

namespace {

using Corvanta::Platform::FromNative;
using Corvanta::Platform::ToNative;
using Corvanta::Platform::Win32ErrorFromErrno;

constexpr const char* kRootVariable = "PX_REGISTRY_ROOT";
constexpr const char* kRootDefault = "/etc/corvanta/registry";

struct RegistryKey : Corvanta::Platform::KernelObject {
    explicit RegistryKey(std::string path) : path(std::move(path)) {}
    std::string path;
};

std::string RegistryRoot() {
    const char* root = std::getenv(kRootVariable);
    return (root != nullptr && *root != '\0') ? root : kRootDefault;
}

// The directory of an open key; empty for a handle that is not one.
std::string KeyPath(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) {
        return RegistryRoot();
    }
    const auto object = Corvanta::Platform::HandleObject<RegistryKey>(key);
    return object ? object->path : std::string();
}

// Appends the parts of a backslash-separated name; false when a part would leave the tree.
bool AppendName(std::string& path, const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('\\', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string part = name.substr(start, end - start);
        if (part == "." || part == ".." || part.find('/') != std::string::npos) {
            return false;
        }
        if (!part.empty()) {
            path += '/';
            path += part;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    std::string path = KeyPath(key);
    if (path.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (!AppendName(path, ToNative(subKey))) {
        return ERROR_FILE_NOT_FOUND;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (::access(path.c_str(), R_OK | X_OK) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    *result = Corvanta::Platform::MakeHandle(std::make_shared<RegistryKey>(path));
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    std::string path = KeyPath(key);
    if (path.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (data != nullptr && dataSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string name = ToNative(valueName);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return ERROR_FILE_NOT_FOUND;
    }
    path += '/';
    path += name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return ERROR_ACCESS_DENIED;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const std::wstring value = FromNative(text);
    const size_t needed = (value.size() + 1) * sizeof(WCHAR);
    if (type != nullptr) {
        *type = REG_SZ;
    }
    if (dataSize == nullptr) {
        return ERROR_SUCCESS;
    }
    const DWORD capacity = *dataSize;
    *dataSize = static_cast<DWORD>(needed);
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (needed > capacity) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, value.c_str(), needed);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) {
        return ERROR_SUCCESS;
    }
    if (!Corvanta::Platform::HandleObject<RegistryKey>(key)) {
        return ERROR_INVALID_HANDLE;
    }
    CloseHandle(key);
    return ERROR_SUCCESS;
}
