#include "platform/posix_util.h"

#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

namespace Corvanta::Platform {

std::optional<std::string> ReadLink(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> ReadExecutableLink(const std::string& link) {
    constexpr std::string_view kDeletedSuffix = " (deleted)";
    auto target = ReadLink(link);
    if (target && target->size() > kDeletedSuffix.size() && target->ends_with(kDeletedSuffix)) {
        target->resize(target->size() - kDeletedSuffix.size());
    }
    return target;
}

DWORD CopyPathOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() + 1 > size) {
        std::wmemcpy(buffer, text.data(), size - 1);
        buffer[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

}  // namespace Corvanta::Platform
