// The text utilities that take outside input: base64, the UTF-8 and wide conversions, and the
// lenient reads of a JSON body (with the JSON reader and writer around them).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "foundation/text_utils.h"
#include "foundation/json_text.h"
#include "sso/lenient_json.h"

namespace {

using namespace Corvanta;

void Check(bool condition) {
    if (!condition) std::abort();
}

void Base64(const std::string& text) {
    try {
        const std::string decoded = StdUtil::Base64Decode(text);
        // At most three bytes for every four characters of the alphabet.
        Check(decoded.size() <= (text.size() / 4 + 1) * 3);
    } catch (const std::runtime_error& e) {
        Check(std::strcmp(e.what(), StdUtil::kBase64DecodeError) == 0);
    }
    for (char c : text) {
        const int value = StdUtil::Base64Value(c);
        Check(value >= -1 && value < 64);
    }
}

void Conversions(const std::string& text) {
    const std::wstring wide = StdUtil::Utf8ToWide(text.data(), text.size());
    // Every ill-formed sequence became U+FFFD, so the wide text goes back and forth unchanged.
    const std::string utf8 = StdUtil::WideToUtf8(wide.data(), wide.size());
    Check(StdUtil::Utf8ToWide(utf8.data(), utf8.size()) == wide);
    StdUtil::Utf8ToWide(text);
    StdUtil::Utf8ToWideString(text);

    // The same bytes as wide characters, surrogates and values past U+10FFFF included.
    std::wstring raw(text.size() / sizeof(wchar_t), L'\0');
    std::memcpy(raw.data(), text.data(), raw.size() * sizeof(wchar_t));
    const std::string fromRaw = StdUtil::WideToUtf8(raw.data(), raw.size());
    Check(StdUtil::WideToUtf8(StdUtil::Utf8ToWide(fromRaw.data(), fromRaw.size())) == StdUtil::WideToUtf8(raw));
    StdUtil::WideToUtf8String(raw);
    StdUtil::WideToUtf8(raw.c_str());

    std::vector<wchar_t> buffer(8);
    Check(StdUtil::CopyToBuffer(raw, buffer.data(), static_cast<int>(buffer.size())) < 8);
    std::vector<char> bytes(16);
    StdUtil::CopyToBuffer(bytes.data(), bytes.size(), text.c_str());
    StdUtil::TruncateForLog(text);
}

// Every lenient read of every member, as the handlers read request bodies.
void Lenient(const Json::Value& value, int depth) {
    StdUtil::WideToUtf8(StdUtil::Utf8ToWide(PellixServices::LenientText(value)));
    PellixServices::LenientInt64(value);
    PellixServices::LenientInt32(value);
    PellixServices::LenientBool(value);
    PellixServices::IsLenientInt32(value);
    if (depth > 16) return;
    if (value.isObject()) {
        for (const std::string& key : value.getMemberNames()) {
            Lenient(PellixServices::LenientMember(value, key.c_str()), depth + 1);
        }
    } else if (value.isArray()) {
        for (const Json::Value& element : value) Lenient(element, depth + 1);
    }
    PellixServices::LenientMember(value, "Body");
}

void JsonBody(const std::string& text) {
    Json::Value root;
    if (!PellixServices::ParseJson(text, root)) return;
    Lenient(root, 0);
    // The writer's text reads back, and from then on stays the same text (-0.0 is written
    // "-0", which reads back as the integer 0: one round may change a text, no more).
    Json::Value again;
    Check(PellixServices::ParseJson(PellixServices::JsonToString(root), again));
    const std::string settled = PellixServices::JsonToString(again);
    Json::Value third;
    Check(PellixServices::ParseJson(settled, third));
    Check(PellixServices::JsonToString(third) == settled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Base64(text);
    Conversions(text);
    JsonBody(text);
    return 0;
}
