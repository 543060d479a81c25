#include "platform/platform_text.h"

#include <cstdint>

namespace Corvanta::Platform {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

}  // namespace

std::wstring DecodeUtf8(const char* text, size_t length) {
    std::wstring out;
    out.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        size_t size = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        uint32_t code = 0;
        if (InRange(lead, 0xC2, 0xDF)) {
            size = 2;
            code = lead & 0x1F;
        } else if (InRange(lead, 0xE0, 0xEF)) {
            size = 3;
            code = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (InRange(lead, 0xF0, 0xF4)) {
            size = 4;
            code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t taken = 1;
        while (taken < size && i + taken < length) {
            const unsigned char next = bytes[i + taken];
            const bool valid = taken == 1 ? InRange(next, low, high) : InRange(next, 0x80, 0xBF);
            if (!valid) break;
            code = (code << 6) | (next & 0x3F);
            ++taken;
        }
        if (taken == size) {
            out += static_cast<wchar_t>(code);
        } else {
            out += kReplacement;
        }
        i += taken;
    }
    return out;
}

std::string EncodeUtf8(const wchar_t* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        auto code = static_cast<uint32_t>(text[i]);
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            code = kReplacement;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

}  // namespace Corvanta::Platform
