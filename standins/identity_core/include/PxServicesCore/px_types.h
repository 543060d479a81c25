#pragma once

// Result codes, enumerations and the export marker shared by every header of the
// identity core.

#include <cstdint>

#define PXSERVICESCORE_API __attribute__((visibility("default")))

namespace Corvanta::PellixServices {

// Result of most identity-core operations; also travels as "status" in response bodies.
using PxErrorCode = std::int32_t;

inline constexpr PxErrorCode PxSuccess = 1000;
inline constexpr PxErrorCode PxGeneralFailure = 3004;
inline constexpr PxErrorCode PxNotLoggedIn = 3016;
inline constexpr PxErrorCode PxUnknownRequest = 3071;
inline constexpr PxErrorCode PxModelessLoginSucceeded = 3090;

// The identity service environment a product talks to.
enum Server : std::int32_t {
    ServerProduction = 0,
    ServerStaging = 1,
    ServerDevelopment = 2,
};

// Kind of diagnostic report asked for by GenerateVXR.
enum CrashType : std::int32_t {
    CrashTypeNone = 0,
    CrashTypeHang = 1,
    CrashTypeCrash = 2,
};

// Flags of PxServicesRouter::Logout.
enum pxsdk_logout_flags : std::uint32_t {
    pxsdk_logout_default = 0,
    // The logout mirrors a sign-out of the older single-sign-on product.
    pxsdk_logout_legacy_sso = 0x10000000,
};

namespace PxServicesConsts {

// Events that products and the server raise into the identity core.
enum PxServicesEvent : std::int32_t {
    PxServicesEventNone = 0,
    PxServicesEventLoginDialogTimeout = 19,
};

// What InternalHandler::GetProductState answers for a product whose login is in progress.
inline constexpr unsigned int ProductStateLoginInProgress = 16;

}  // namespace PxServicesConsts

}  // namespace Corvanta::PellixServices
