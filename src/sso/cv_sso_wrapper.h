#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "CvSSOServices/web_services_observer.h"
#include "foundation/lsignal.h"
#include "sso/heartbeat_thread.h"

namespace Corvanta::PellixServices {

// The bridge to the older single-sign-on product. While the product's server application is
// installed (looked up at construction and then every heartbeat), a worker thread sets the
// product's library up, restores its login, emits loginRestored and lets the library deliver
// its notifications; each notification runs the callback registered for its number.
class CvSSOWrapper : public WebServices::IWebServicesObserver3 {
public:
    // The notifications that the request manager reacts to.
    static constexpr int kUserChanged = 0;
    static constexpr int kLoggedOut = 1;

    CvSSOWrapper();
    ~CvSSOWrapper() override;
    CvSSOWrapper(const CvSSOWrapper&) = delete;
    CvSSOWrapper& operator=(const CvSSOWrapper&) = delete;

    void OnLoginChanged() override;
    void OnLogout() override;
    void OnLoginFailed(int error) override;
    void OnConnectionChanged(bool online) override;
    void OnServerChanged(WebServices::Server server) override;
    bool OnQueryLogout() override;
    void OnTokenRefreshed() override;
    void OnProfileChanged() override;
    void OnAccountCreated() override;
    void OnLoginDialogShown() override;
    void OnLoginDialogClosed(bool accepted) override;
    void OnOfflineModeChanged(bool offline) override;
    void OnSessionExpired() override;
    void OnConfigurationChanged(WebServices::Server server) override;

    // Replaces the callback of that notification number.
    void RegisterCallback(int notification, std::function<void()> callback);
    // Signs the older product out; the logged-out notification that this causes is skipped.
    void Logout();

    // One look for the server application: starts the worker when it is installed and no
    // worker runs, stops the worker when it is not installed.
    void CheckServerApp();
    void StopWorker();
    // A worker has been started and not stopped.
    bool WorkerRunning() const { return workerRunning.load(); }

    // Emitted on the worker thread once per worker start, after the login was restored.
    lsignal::signal<void()> loginRestored;

private:
    void WorkerThread();
    void OnEvent(int notification);

    Heartbeat heartbeat;
    std::unordered_map<int, bool> suppressedOnce;
    std::unordered_map<int, std::function<void()>> callbacks;
    std::mutex mapsLock;
    std::mutex workerLock;
    std::condition_variable workerWake;
    std::atomic<bool> workerRunning{false};
    std::atomic<bool> quit{false};
    std::thread worker;
};

}  // namespace Corvanta::PellixServices
