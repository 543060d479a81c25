#pragma once

#include <string>

#include "PxServicesCore/menu_item.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

// The identity core's user interface. `session` is a product's session id in UTF-8.
class PXSERVICESCORE_API WebServicesUIPrivate {
public:
    // Opens the login window without waiting for it. Answers whether the login was started
    // and leaves its code in params->status; when it answers true with PxSuccess the window
    // stays open and params->onLoginFinished is called later, possibly on another thread.
    static bool LoginModeless(LoginParams* params);
    static bool ExecuteCommand(const std::string& session, const std::wstring& commandId);
    // The menu of the product's login button, or null. The tree stays the identity core's and
    // remains valid until the core is reset.
    static IWebServicesMenuItem* GetLoginButtonMenu(const std::string& session);
    // A URL that signs the browser in, or null. The caller releases the text with the global
    // operator delete.
    static wchar_t* GetSignedExchangeUrlForBrowser(const std::string& session, const std::wstring& productLine,
                                                   const std::wstring& release);

    WebServicesUIPrivate() = delete;
};

}  // namespace Corvanta::PellixServices
