#pragma once

#include <cstdint>
#include <string>

#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

// Products, events, encryption and the cached login. Every `session` is a product's
// session id in UTF-16.
class PXSERVICESCORE_API InternalHandler {
public:
    static bool AddProduct(const std::wstring& session, std::int64_t pid, const std::wstring& executableFile,
                           const std::wstring& productName);
    static bool RemoveProduct(const std::wstring& session);
    // PxServicesConsts::ProductStateLoginInProgress while a login of that product is open.
    static unsigned int GetProductState(const std::wstring& session);
    static PxErrorCode RaiseEvent(const std::wstring& session, PxServicesConsts::PxServicesEvent event);
    static std::wstring Encrypt(const std::wstring& text);
    static bool LoadLoginFromCache(const std::wstring& session, bool forceReload);

    InternalHandler() = delete;
};

}  // namespace Corvanta::PellixServices
