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

inline std::wstring FromNative(const std::string& text) {
    return StdUtil::Utf8ToWide(text);
}

}  // namespace Corvanta::Platform
