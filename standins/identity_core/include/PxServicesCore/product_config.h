#pragma once

#include <string>

#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

// A product's OAuth 2 and release identity for one server environment. Setters take
// NUL-terminated UTF-8 text (null counts as empty); getters copy the text with its NUL into
// the caller's buffer of `size` bytes and return the number of bytes before the NUL, or 0
// and write nothing when the text is empty or does not fit.
class PXSERVICESCORE_API ProductConfig {
public:
    ProductConfig();
    ~ProductConfig();
    ProductConfig(const ProductConfig&);
    ProductConfig& operator=(const ProductConfig&);

    PxErrorCode SetOAuth2ClientID(const char* text);
    PxErrorCode SetOAuth2TokenScope(const char* text);
    PxErrorCode SetProductLineName(const char* text);
    PxErrorCode SetProductReleaseId(const char* text);
    PxErrorCode SetProductBuildId(const char* text);

    int GetOAuth2ClientID(char* buffer, int size) const;
    int GetOAuth2AccessTokenScope(char* buffer, int size) const;
    int GetProductLineName(char* buffer, int size) const;
    int GetProductReleaseId(char* buffer, int size) const;
    int GetProductBuildId(char* buffer, int size) const;

private:
    std::string clientId;
    std::string tokenScope;
    std::string productLineName;
    std::string releaseId;
    std::string buildId;
};

}  // namespace Corvanta::PellixServices
