#pragma once

#include <string>
#include <string_view>

#include <json/value.h>

namespace Corvanta::PellixServices {

// Reads JSON text with comments dropped, nesting limited to 64 levels (the root is the first)
// and otherwise the reader's defaults (any root value, trailing text ignored, later duplicate
// keys win).
// False for any reader failure; never throws.
bool ParseJson(const std::string& text, Json::Value& root);

// The one text form of every JSON document the server writes. Products sign this form of
// their "Payload", so it must stay byte for byte stable: members sorted by key as unsigned
// bytes, tab indentation, " : " between key and value, arrays always over several lines,
// doubles as "%.17g", control bytes as upper-case \u escapes, other bytes raw.
std::string JsonToString(const Json::Value& value);

// The same form for a text that others must be able to read as JSON, a reply or an event:
// every ill-formed UTF-8 sequence in a key or string is written as U+FFFD, as log lines write
// it. Text that is well-formed comes out exactly as JsonToString writes it.
std::string JsonToWellFormedString(const Json::Value& value);

// Tells a member whose value a log line must not show by its name.
using SecretMemberTest = bool (*)(std::string_view name);

// The same text cut short for a log line: it begins with the first limit bytes of the full
// form, and writing stops soon after it has passed limit bytes. The string, number or boolean
// value of every member that isSecret names, at any depth, is written as "********".
std::string JsonToString(const Json::Value& value, size_t limit, SecretMemberTest isSecret = nullptr);

}  // namespace Corvanta::PellixServices
