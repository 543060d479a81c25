#include "foundation/text_utils.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string_view>

#include "platform/platform_text.h"

namespace Corvanta::StdUtil {
namespace {

constexpr std::string_view kTruncatedMark = "... <truncated>";

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;

// What each byte is to a base64 text: its value (0 to 63), whitespace, padding or neither.
constexpr int8_t kBase64Space = -2;
constexpr int8_t kBase64Padding = -3;
constexpr std::array<int8_t, 256> kBase64Classes = [] {
    std::array<int8_t, 256> classes{};
    for (size_t i = 0; i < classes.size(); ++i)
        classes[i] = static_cast<int8_t>(Platform::Base64Value(static_cast<char>(i)));
    for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) classes[static_cast<uint8_t>(c)] = kBase64Space;
    classes['='] = kBase64Padding;
    return classes;
}();

int8_t Base64Class(char c) {
    return kBase64Classes[static_cast<uint8_t>(c)];
}

}  // namespace

int Base64Value(char c) {
    const int8_t value = Base64Class(c);
    return value >= 0 ? value : -1;
}

std::wstring Utf8ToWideString(const std::string& text) {
    return Platform::DecodeUtf8(text.c_str(), std::strlen(text.c_str()));
}

std::wstring Utf8ToWide(const std::string& text) {
    return Utf8ToWideString(text);
}

std::wstring Utf8ToWide(const char* text, size_t length) {
    if (text == nullptr) {
        return {};
    }
    return Utf8ToWideString(std::string(text, length));
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ToWellFormedUtf8(std::string_view text) {
    const std::wstring wide = Platform::DecodeUtf8(text.data(), text.size());
    return Platform::EncodeUtf8(wide.data(), wide.size());
}

std::string WideToUtf8String(const std::wstring& text) {
    return Platform::EncodeUtf8(text.c_str(), std::wcslen(text.c_str()));
}

std::string WideToUtf8(const std::wstring& text) {
    return WideToUtf8String(text);
}

std::string WideToUtf8(const wchar_t* text, size_t length) {
    if (text == nullptr) {
        return {};
    }
    return WideToUtf8String(std::wstring(text, length));
}

std::string WideToUtf8(const wchar_t* text) {
    if (text == nullptr) {
        return {};
    }
    return WideToUtf8String(std::wstring(text));
}

int CopyToBuffer(const std::wstring& source, wchar_t* destination, int capacity) {
    if (destination == nullptr) {
        return static_cast<int>(source.size());
    }
    if (capacity < 1) {
        return 0;
    }
    const size_t length = std::wcslen(source.c_str());
    const size_t copied = std::min(length, static_cast<size_t>(capacity) - 1);
    std::wmemcpy(destination, source.c_str(), copied);
    destination[copied] = L'\0';
    return static_cast<int>(copied);
}

size_t CopyToBuffer(char* destination, size_t capacity, const char* source) {
    if (destination != nullptr && source != nullptr) {
        const size_t length = std::strlen(source);
        if (length < capacity) {
            std::memcpy(destination, source, length + 1);
            return length;
        }
    }
    if (destination != nullptr && capacity >= 1) {
        destination[0] = '\0';
    }
    return 0;
}

std::vector<char> ToBytes(const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
}

std::string Base64Decode(const std::string& text) {
    // Six bits a character: never more bytes than this.
    std::string out(text.size() * 3 / 4 + 1, '\0');
    size_t length = 0;
    size_t padding = 0;
    uint32_t bits = 0;
    int bitCount = 0;
    // Characters read since the last whole byte: running out of text while a byte is still
    // incomplete is a failure, even when only whitespace remained. "=" counts as a zero value
    // and, wherever it stands, as one byte to drop from the end.
    bool incomplete = false;
    for (const char c : text) {
        incomplete = true;
        int8_t value = Base64Class(c);
        if (value == kBase64Space) continue;
        if (value == kBase64Padding) {
            ++padding;
            value = 0;
        }
        if (value < 0) throw std::runtime_error(kBase64DecodeError);
        bits = ((bits << 6) | static_cast<uint32_t>(value)) & 0xFFFF;
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out[length++] = static_cast<char>((bits >> bitCount) & 0xFF);
            incomplete = false;
        }
    }
    if (incomplete) throw std::runtime_error(kBase64DecodeError);
    out.resize(padding >= length ? 0 : length - padding);
    return out;
}

std::string ToHexString(const uint8_t* data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    if (data == nullptr) {
        return out;
    }
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

void ReverseBytes(uint8_t* data, size_t length) {
    if (data != nullptr) {
        std::reverse(data, data + length);
    }
}

std::string TruncateForLog(const std::string& text, size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::string cut = text.substr(0, limit > kTruncatedMark.size() ? limit - kTruncatedMark.size() : 0);
    cut += kTruncatedMark;
    return cut;
}

std::vector<std::string> Split(std::string text, std::string delimiters) {
    std::vector<std::string> tokens;
    if (text.empty()) {
        return tokens;
    }
    size_t start = 0;
    while (true) {
        const size_t cut = text.find_first_of(delimiters, start);
        if (cut == std::string::npos) {
            tokens.push_back(text.substr(start));
            return tokens;
        }
        tokens.push_back(text.substr(start, cut - start));
        start = cut + 1;
    }
}

std::string Join(const std::vector<std::string>& parts, std::string separator) {
    std::string out;
    bool first = true;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!first) out += separator;
        out += part;
        first = false;
    }
    return out;
}

std::string FormatDuration(int64_t milliseconds) {
    char buffer[64];
    if (milliseconds >= -999 && milliseconds <= 999) {
        std::snprintf(buffer, sizeof buffer, "%" PRId64 "ms", milliseconds);
        return buffer;
    }
    const bool negative = milliseconds < 0;
    // Unsigned, so that the magnitude of the most negative value does not overflow.
    uint64_t rest = negative ? 0 - static_cast<uint64_t>(milliseconds) : static_cast<uint64_t>(milliseconds);
    const uint64_t days = rest / kMsPerDay;
    rest %= kMsPerDay;
    const uint64_t hours = rest / kMsPerHour;
    rest %= kMsPerHour;
    const uint64_t minutes = rest / kMsPerMinute;
    rest %= kMsPerMinute;
    const uint64_t seconds = rest / kMsPerSecond;
    const uint64_t millis = rest % kMsPerSecond;

    std::string text;
    if (days != 0) {
        std::snprintf(buffer, sizeof buffer, ":%" PRIu64 "d", days);
        text += buffer;
    }
    if (hours != 0) {
        std::snprintf(buffer, sizeof buffer, ":%" PRIu64 "h", hours);
        text += buffer;
    }
    if (minutes != 0) {
        std::snprintf(buffer, sizeof buffer, ":%" PRIu64 "m", minutes);
        text += buffer;
    }
    if (millis != 0) {
        // Whole digits rather than a binary fraction, which prints 9.999 as 9.999000000000001.
        std::snprintf(buffer, sizeof buffer, ":%" PRIu64 ".%03" PRIu64, seconds, millis);
        text += buffer;
        text.erase(text.find_last_not_of('0') + 1);
        text += 's';
    } else if (seconds != 0) {
        std::snprintf(buffer, sizeof buffer, ":%" PRIu64 "s", seconds);
        text += buffer;
    }
    if (!text.empty() && (text.front() == ':' || text.front() == '.')) {
        text.erase(0, 1);
    }
    return negative ? "-" + text : text;
}

}  // namespace Corvanta::StdUtil
