#pragma once

// What an observer of the web-services manager hears. The manager calls these on the thread
// that runs WebServicesManager::DispatchEvent. Each has a notification number, its position
// in the list below (0 to 13), by which the control interface raises it.

#include "CvSSOServices/web_services_types.h"

namespace Corvanta::WebServices {

class CVSSOSERVICES_API IWebServicesObserver {
public:
    virtual void OnLoginChanged() = 0;                  // 0: another user is signed in
    virtual void OnLogout() = 0;                        // 1: the user has signed out
    virtual void OnLoginFailed(int error) = 0;          // 2
    virtual void OnConnectionChanged(bool online) = 0;  // 3
    virtual void OnServerChanged(Server server) = 0;    // 4
    virtual ~IWebServicesObserver() = default;
};

class CVSSOSERVICES_API IWebServicesObserver2 : public IWebServicesObserver {
public:
    // 5: whether the observer lets the user sign out now.
    virtual bool OnQueryLogout() = 0;
    virtual void OnTokenRefreshed() = 0;  // 6
    virtual void OnProfileChanged() = 0;  // 7
};

class CVSSOSERVICES_API IWebServicesObserver3 : public IWebServicesObserver2 {
public:
    virtual void OnAccountCreated() = 0;                     // 8
    virtual void OnLoginDialogShown() = 0;                   // 9
    virtual void OnLoginDialogClosed(bool accepted) = 0;     // 10
    virtual void OnOfflineModeChanged(bool offline) = 0;     // 11
    virtual void OnSessionExpired() = 0;                     // 12
    virtual void OnConfigurationChanged(Server server) = 0;  // 13
};

}  // namespace Corvanta::WebServices
