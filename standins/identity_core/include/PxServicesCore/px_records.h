#pragma once

// Plain records that the identity core fills or takes.

#include <cstdint>
#include <functional>
#include <string>

#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

// The signed-in user, filled by PxServicesRouter::GetUserInfo.
struct PXSERVICESCORE_API UserInformation {
    bool isLoggedIn = false;
    std::wstring accountName;
    std::wstring userId;
    std::wstring firstName;
    std::wstring lastName;
    std::wstring email;
    std::wstring analyticsId;
    std::wstring userName;
    std::wstring countryCode;
    std::wstring languageCode;
    std::uint64_t loginExpiryDate = 0;  // seconds since 1970, 0 when unknown
    std::int32_t server = 0;
    std::uint64_t profileUpdateTime = 0;
    std::wstring profileUrl;
    std::wstring avatarUrl;
};

// A proxy as the router stores it (texts in UTF-8).
struct PXSERVICESCORE_API pxsdk_proxy_info_server {
    std::string server;
    std::string userName;
    std::string password;
    std::uint32_t port = 0;
};

// The proxy in force, filled by ProxyConfigHandler::GetCurrentProxyInfo.
struct PXSERVICESCORE_API ProxyInformation {
    std::int64_t id = -1;
    std::string server;
    std::string userName;
    std::string password;
    std::int32_t port = 0;
};

// Parameters of WebServicesUIPrivate::LoginModeless. The callbacks may be called after
// LoginModeless has returned, on a thread of the identity core.
struct PXSERVICESCORE_API LoginParams {
    std::int64_t ParentWindow = 0;
    std::int32_t LoginMode = 0;
    PxErrorCode status = PxGeneralFailure;  // LoginModeless leaves its code here
    std::int32_t reserved = 0;
    bool ShowDialogDuringAutoLogin = false;
    std::wstring session;
    std::wstring UserName;
    std::wstring Password;
    std::wstring Others;
    std::function<void(PxErrorCode, std::wstring, std::wstring)> onLoginFinished;
    std::function<void(bool)> onShowErrorDialog;
    std::function<void(bool)> onShowWarningDialog;
};

}  // namespace Corvanta::PellixServices
