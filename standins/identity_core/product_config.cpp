#include "PxServicesCore/product_config.h"

#include <cstring>

namespace Corvanta::PellixServices {
namespace {

PxErrorCode Assign(std::string& field, const char* text) {
    field = text != nullptr ? std::string(text) : std::string();
    return PxSuccess;
}

int CopyOut(const std::string& field, char* buffer, int size) {
    if (buffer == nullptr || field.empty() || size < 1 || field.size() + 1 > static_cast<std::size_t>(size)) {
        return 0;
    }
    std::memcpy(buffer, field.c_str(), field.size() + 1);
    return static_cast<int>(field.size());
}

}  // namespace

ProductConfig::ProductConfig() = default;
ProductConfig::~ProductConfig() = default;
ProductConfig::ProductConfig(const ProductConfig&) = default;
ProductConfig& ProductConfig::operator=(const ProductConfig&) = default;

PxErrorCode ProductConfig::SetOAuth2ClientID(const char* text) {
    return Assign(clientId, text);
}
PxErrorCode ProductConfig::SetOAuth2TokenScope(const char* text) {
    return Assign(tokenScope, text);
}
PxErrorCode ProductConfig::SetProductLineName(const char* text) {
    return Assign(productLineName, text);
}
PxErrorCode ProductConfig::SetProductReleaseId(const char* text) {
    return Assign(releaseId, text);
}
PxErrorCode ProductConfig::SetProductBuildId(const char* text) {
    return Assign(buildId, text);
}

int ProductConfig::GetOAuth2ClientID(char* buffer, int size) const {
    return CopyOut(clientId, buffer, size);
}
int ProductConfig::GetOAuth2AccessTokenScope(char* buffer, int size) const {
    return CopyOut(tokenScope, buffer, size);
}
int ProductConfig::GetProductLineName(char* buffer, int size) const {
    return CopyOut(productLineName, buffer, size);
}
int ProductConfig::GetProductReleaseId(char* buffer, int size) const {
    return CopyOut(releaseId, buffer, size);
}
int ProductConfig::GetProductBuildId(char* buffer, int size) const {
    return CopyOut(buildId, buffer, size);
}

}  // namespace Corvanta::PellixServices
