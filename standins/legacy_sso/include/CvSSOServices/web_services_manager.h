#pragma once

#include "CvSSOServices/web_services_configuration.h"
#include "CvSSOServices/web_services_observer.h"
#include "CvSSOServices/web_services_types.h"

namespace Corvanta::WebServices {

// The library's one manager of the signed-in user. It exists from
// WebServicesUI::WebServicesUIManager::Initialize to Uninitialize; GetInstance is null
// outside that time. Every operation may be called from any thread.
class CVSSOSERVICES_API WebServicesManager {
public:
    static WebServicesManager* GetInstance();

    // An observer added twice hears each notification once. RemoveObserver waits for a
    // delivery to that observer on another thread to end.
    void AddObserver(IWebServicesObserver* observer);
    void RemoveObserver(IWebServicesObserver* observer);

    // Keeps the configuration of its environment, replacing an earlier one.
    bool SetConfiguration(const WebServicesConfiguration& configuration);
    // Brings back the user signed in on this machine; answers whether there is one.
    bool RestoreLogin();
    // Delivers the pending notifications, oldest first, to every observer on the calling
    // thread; answers whether there were any.
    bool DispatchEvent();

    bool IsLoggedIn() const;
    // Writes the signed-in user's id with a terminating NUL and answers its length; 0 when
    // nobody is signed in, -1 when the buffer is null or too small (nothing written).
    int GetUserId(wchar_t* buffer, int capacity) const;
    // Signs the user out; the observers hear OnLogout at the next DispatchEvent. False when
    // nobody was signed in.
    bool Logout();

private:
    WebServicesManager() = default;
};

}  // namespace Corvanta::WebServices
