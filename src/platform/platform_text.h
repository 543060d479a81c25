#pragma once

// The layer's calls take wide texts as Windows does; the kernel takes UTF-8. Every
// crossing goes through the conversions here, which the library's text utilities use too.

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/win_types.h"

namespace Corvanta::Platform {

// Decodes exactly length bytes, NULs too. Each ill-formed sequence (its longest valid prefix,
// or one byte) becomes one U+FFFD, the usual practice of platform converters.
std::wstring DecodeUtf8(const char* text, size_t length);

// Encodes exactly length characters, NULs too; each surrogate or out-of-range character
// becomes U+FFFD.
std::string EncodeUtf8(const wchar_t* text, size_t length);

// The value of one character of the standard base64 alphabet, or -1 for any other character.
// Constant, so that tables of the alphabet can be built from it.
constexpr int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

inline std::string ToNative(LPCWSTR text) {
    return text == nullptr ? std::string() : EncodeUtf8(text, std::wcslen(text));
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
    return DecodeUtf8(text.c_str(), std::strlen(text.c_str()));
}

}  // namespace Corvanta::Platform
