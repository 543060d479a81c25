#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace Corvanta::PellixServices {

// Reads of request bodies for the handlers that run on the host's UI thread. There a member
// of the wrong JSON type must count as missing instead of raising the JSON library's error
// inside the host's message handling. None of these throws.

// The member of an object; a null value when the body is not an object or lacks the key.
const Json::Value& LenientMember(const Json::Value& body, const char* key);

// Text, or the JSON text of a number or boolean; "" for null, arrays and objects.
std::string LenientText(const Json::Value& value);

// A number or boolean that fits; 0 for anything else.
int64_t LenientInt64(const Json::Value& value);
int32_t LenientInt32(const Json::Value& value);

// A boolean, a number (non-zero is true) or null; false for anything else.
bool LenientBool(const Json::Value& value);

// Whether the value converts to a 32-bit integer without loss of its kind (a number or a
// boolean in range).
bool IsLenientInt32(const Json::Value& value);

}  // namespace Corvanta::PellixServices
