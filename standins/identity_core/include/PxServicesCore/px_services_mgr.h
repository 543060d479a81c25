#pragma once

#include <cstdint>

#include "PxServicesCore/observer.h"
#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

// The identity core's session manager: observers and the login state of the machine's user.
// The one instance is also the PxServicesRouter (PxServicesRouter derives from it).
class PXSERVICESCORE_API PxServicesMgr {
public:
    static PxServicesMgr* GetInstance();
    static bool IsInitialized();

    // Registers an observer once (a second registration of the same pointer changes nothing).
    PxErrorCode AddObserver(IObserver* observer);
    // Unregisters an observer and waits until notifications that other threads are
    // delivering to it have returned, so the caller may destroy it afterwards. Answers
    // PxGeneralFailure for an observer that was not registered.
    PxErrorCode RemoveObserver(IObserver* observer);

    Server GetServer();
    std::uint64_t GetLoginExpiryDate();  // seconds since 1970, 0 when nobody is signed in
    bool IsLoginExpired();

protected:
    PxServicesMgr() = default;
    ~PxServicesMgr() = default;
    PxServicesMgr(const PxServicesMgr&) = delete;
    PxServicesMgr& operator=(const PxServicesMgr&) = delete;
};

}  // namespace Corvanta::PellixServices
