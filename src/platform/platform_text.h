#pragma once

// The layer's calls take wide texts as Windows does; the kernel takes UTF-8. Every
// crossing goes through the library's own conversions.

#include <string>

#include "foundation/text_utils.h"
#include "platform/win_types.h"

namespace Corvanta::Platform {

inline std::string ToNative(LPCWSTR text) {
    return text == nullptr ? std::string() : StdUtil::WideToUtf8(text);
}

// A file path as the kernel takes it: Windows accepts '\\' as a separator beside '/', and
// callers above this layer hand over paths in that form.
inline std::string ToNativePath(LPCWSTR path) {
    std::string native = ToNative(path);
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    return native;
}

inline std::wstring FromNative(const std::string& text) {
    return StdUtil::Utf8ToWide(text);
}

}  // namespace Corvanta::Platform
