#include "sso/lenient_json.h"

namespace Corvanta::PellixServices {

namespace {

bool IsNumberOrBool(const Json::Value& value) {
    return value.isNumeric() || value.isBool();
}

}  // namespace

const Json::Value& LenientMember(const Json::Value& body, const char* key) {
    static const Json::Value null;
    if (!body.isObject()) {
        return null;
    }
    const Json::Value* member = body.find(key, key + std::char_traits<char>::length(key));
    return member ? *member : null;
}

std::string LenientText(const Json::Value& value) {
    if (!value.isString() && !IsNumberOrBool(value)) {
        return {};
    }
    try {
        return value.asString();
    } catch (const Json::Exception&) {
        return {};
    }
}

int64_t LenientInt64(const Json::Value& value) {
    if (!IsNumberOrBool(value)) {
        return 0;
    }
    try {
        return value.asInt64();
    } catch (const Json::Exception&) {
        return 0;
    }
}

bool IsLenientInt32(const Json::Value& value) {
    return IsNumberOrBool(value) && value.isConvertibleTo(Json::intValue);
}

int32_t LenientInt32(const Json::Value& value) {
    if (!IsLenientInt32(value)) {
        return 0;
    }
    try {
        return value.asInt();
    } catch (const Json::Exception&) {
        return 0;
    }
}

bool LenientBool(const Json::Value& value) {
    if (!value.isNull() && !IsNumberOrBool(value)) {
        return false;
    }
    try {
        return value.asBool();
    } catch (const Json::Exception&) {
        return false;
    }
}

}  // namespace Corvanta::PellixServices
