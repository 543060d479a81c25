#pragma once

#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

class PXSERVICESCORE_API ProxyConfigHandler {
public:
    // Each library that asks for the handler holds its own, made on first use.
    static ProxyConfigHandler& GetInstance() {
        static ProxyConfigHandler handler;
        return handler;
    }

    // PxSuccess and the proxy in force, or PxGeneralFailure when no proxy is configured.
    PxErrorCode GetCurrentProxyInfo(ProxyInformation& info);
};

}  // namespace Corvanta::PellixServices
