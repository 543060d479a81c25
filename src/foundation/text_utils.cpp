#include "foundation/text_utils.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "platform/platform_text.h"

namespace Corvanta::StdUtil {
namespace {

constexpr size_t kLogPayloadLimit = 1015;
constexpr size_t kLogPayloadKept = 1000;
constexpr const char* kTruncatedMark = "... <truncated>";

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;

bool IsBase64Whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int Base64Value(char c) {
    return Platform::Base64Value(c);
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

std::string Base64Decode(std::string text) {
    const auto padding = static_cast<size_t>(std::count(text.begin(), text.end(), '='));
    std::replace(text.begin(), text.end(), '=', 'A');
    std::string out;
    size_t pos = 0;
    uint32_t bits = 0;
    int bitCount = 0;
    // Each output byte pulls characters until it has eight bits; running out of text while a
    // byte is still incomplete is a failure, even when only whitespace remained.
    while (pos < text.size()) {
        while (bitCount < 8) {
            while (pos < text.size() && IsBase64Whitespace(text[pos])) {
                ++pos;
            }
            if (pos == text.size()) {
                throw std::runtime_error(kBase64DecodeError);
            }
            const int value = Base64Value(text[pos]);
            if (value < 0) {
                throw std::runtime_error(kBase64DecodeError);
            }
            bits = ((bits << 6) | static_cast<uint32_t>(value)) & 0xFFFF;
            bitCount += 6;
            ++pos;
        }
        bitCount -= 8;
        out += static_cast<char>((bits >> bitCount) & 0xFF);
    }
    out.resize(padding >= out.size() ? 0 : out.size() - padding);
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

std::string TruncateForLog(const std::string& text) {
    if (text.size() <= kLogPayloadLimit) {
        return text;
    }
    return text.substr(0, kLogPayloadKept) + kTruncatedMark;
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
