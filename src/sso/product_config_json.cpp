#include "sso/product_config_json.h"

#include <cstring>
#include <string>

#include <json/value.h>

#include "foundation/text_utils.h"

namespace Corvanta::PellixServices {

namespace {

constexpr const char* kServerKey = "server";
// The getters' buffer; a longer text is not handed out at all.
constexpr int kTextBufferSize = 256;

struct TextField {
    const char* key;
    PxErrorCode (ProductConfig::*set)(const char* text);
    int (ProductConfig::*get)(char* buffer, int size) const;
};

// In the order in which the texts are read and written.
constexpr TextField kTextFields[] = {
    {"oauth2clientid", &ProductConfig::SetOAuth2ClientID, &ProductConfig::GetOAuth2ClientID},
    {"oauth2tokenscope", &ProductConfig::SetOAuth2TokenScope, &ProductConfig::GetOAuth2AccessTokenScope},
    {"productLineName", &ProductConfig::SetProductLineName, &ProductConfig::GetProductLineName},
    {"productReleaseId", &ProductConfig::SetProductReleaseId, &ProductConfig::GetProductReleaseId},
    {"productBuildId", &ProductConfig::SetProductBuildId, &ProductConfig::GetProductBuildId},
};

}  // namespace

bool ProductConfigFromJson(const Json::Value& object, int& server, ProductConfig& config) {
    try {
        server = object[kServerKey].asInt();
        for (const TextField& field : kTextFields) {
            // The round trip through UTF-16 ends the text at its first NUL, as the identity
            // core's setters would read it anyway.
            const std::string text = StdUtil::WideToUtf8(StdUtil::Utf8ToWideString(object[field.key].asString()));
            // A text that the getters could not hand back would read back as "".
            if (text.size() >= static_cast<size_t>(kTextBufferSize)) {
                return false;
            }
            (config.*field.set)(text.c_str());
        }
    } catch (const Json::Exception&) {
        return false;
    }
    return true;
}

bool ProductConfigToJson(int server, const ProductConfig& config, Json::Value& out) {
    out[kServerKey] = server;
    for (const TextField& field : kTextFields) {
        char buffer[kTextBufferSize] = {};
        if ((config.*field.get)(buffer, kTextBufferSize) != 0) {
            out[field.key] = std::string(buffer, strnlen(buffer, sizeof(buffer)));
        } else {
            out[field.key] = "";
        }
    }
    return true;
}

}  // namespace Corvanta::PellixServices
