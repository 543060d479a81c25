#pragma once

// Control of the single-sign-on services stand-in, for tests. Nothing here exists in the real
// library.
//
// State: the user signed in on this machine (none after loading and after Reset), the
// notifications waiting for WebServicesManager::DispatchEvent (numbers 0 to 13, see
// web_services_observer.h), and whether the server application is installed, which is the
// machine-wide registry value HKEY_LOCAL_MACHINE "SOFTWARE\Corvanta\Corvanta CvSSO" "Location"
// (a file <root>/SOFTWARE/Corvanta/Corvanta CvSSO/Location, <root> being $PX_REGISTRY_ROOT,
// else /etc/corvanta/registry).
//
// Calls: every operation of the library except GetInstance and the configuration's own
// setters is recorded, oldest first, with its inputs as texts:
//   WebServicesUIManager::Initialize, ::IsInitialized, ::Uninitialize      (none)
//   WebServicesManager::AddObserver, ::RemoveObserver                      (none)
//   WebServicesManager::SetConfiguration   server, consumer key, consumer secret,
//                                          OAuth 2 consumer key, OAuth 2 consumer secret
//   WebServicesManager::RestoreLogin, ::IsLoggedIn, ::Logout               (none)
//   WebServicesManager::GetUserId          capacity
//   WebServicesManager::DispatchEvent      the numbers delivered; recorded only when it
//                                          delivers something, since it is polled

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "CvSSOServices/web_services_types.h"

namespace Corvanta::WebServices::CvSSOControl {

// Signs out, drops the pending notifications and the recorded calls and configurations.
// Whether the library is initialised, its observers and the registry are left as they are.
CVSSOSERVICES_API void Reset();

// The user signed in through the older product itself. With `notify`, notification 0
// (SignIn) or 1 (SignOut) is queued for the observers.
CVSSOSERVICES_API void SignIn(const std::wstring& userId, bool notify = true);
CVSSOSERVICES_API void SignOut(bool notify = true);
CVSSOSERVICES_API std::optional<std::wstring> SignedInUser();

// Queues a notification for the next DispatchEvent; false (nothing queued) outside 0 to 13.
CVSSOSERVICES_API bool QueueNotification(int number);
CVSSOSERVICES_API std::vector<int> PendingNotifications();
// Waits until nothing is pending and no DispatchEvent is delivering; false when `limit`
// passed first.
CVSSOSERVICES_API bool WaitUntilDispatched(std::chrono::milliseconds limit);

CVSSOSERVICES_API std::size_t ObserverCount();

// Writes the registry value with the location text (UTF-8), creating its key.
CVSSOSERVICES_API void InstallServerApp(const std::string& location);
// Removes the value and leaves the key.
CVSSOSERVICES_API void RemoveServerAppLocation();
// Removes the key with its value.
CVSSOSERVICES_API void UninstallServerApp();
CVSSOSERVICES_API bool IsServerAppInstalled();

struct CVSSOSERVICES_API RecordedCall {
    std::string operation;
    std::vector<std::wstring> arguments;
};
CVSSOSERVICES_API std::vector<RecordedCall> Calls();
CVSSOSERVICES_API std::vector<RecordedCall> CallsOf(const std::string& operation);
CVSSOSERVICES_API void ClearCalls();

}  // namespace Corvanta::WebServices::CvSSOControl
