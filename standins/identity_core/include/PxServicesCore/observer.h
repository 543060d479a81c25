#pragma once

// Notifications of the identity core. Observers are registered with PxServicesMgr and are
// called on the identity core's threads, possibly several at once.

#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

class PXSERVICESCORE_API IObserver {
public:
    virtual void OnLoggedIn(const int& status) = 0;
    virtual void OnLoggedOut(const int& status) = 0;
    virtual void OnTokenRefreshed(const int& status) = 0;
    virtual void OnServerChanged(const int& status) = 0;
    virtual void OnTokenAvailable(const int& status) = 0;
    virtual void OnAccountCreated() = 0;
    virtual bool OnAboutToLogout() = 0;
    virtual void OnLoggingOut() = 0;

protected:
    // Observers are never deleted through this interface.
    ~IObserver() = default;
};

class PXSERVICESCORE_API IWebServicesSSOObserverPrivate : public IObserver {
public:
    virtual void OnLoginDialogTimeout() = 0;
    virtual void OnConsumerTokenAvailable(const wchar_t* consumerKey, const int& status) = 0;
    virtual void OnConsumerTokenRefreshed(const wchar_t* consumerKey, const int& status) = 0;
    // Any notification that has no operation of its own; `text` may be null.
    virtual int OnOtherNotification(int notification, const wchar_t* text) = 0;

protected:
    ~IWebServicesSSOObserverPrivate() = default;
};

}  // namespace Corvanta::PellixServices
