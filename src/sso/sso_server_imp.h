#pragma once

#include <memory>
#include <string>

#include <json/value.h>

#include "PxIPCServer/sso_server.h"
#include "PxServicesCore/observer.h"
#include "transport/tcp_server.h"

namespace Corvanta::PellixServices {

class RequestManager;

// Behind the exported SSOServer: owns the request server and the event server, makes the
// request manager at start, and turns the identity core's notifications into events for the
// products.
class SSOServerImp final : public IWebServicesSSOObserverPrivate {
public:
    SSOServerImp(const std::string& serverName, const std::string& eventServerName, const std::string& processName);
    ~SSOServerImp();
    SSOServerImp(const SSOServerImp&) = delete;
    SSOServerImp& operator=(const SSOServerImp&) = delete;

    // True when both servers started their threads. A second call after a start that got
    // past the name checks changes nothing and repeats the first answer.
    bool Start(int threads);
    // Broadcasts an event to every product; the event server's code (0 when posted).
    int PostEvent(const std::string& name, const Json::Value& body);

    bool IsReady() const;
    bool IsIdle() const;
    unsigned int GetIdleStartTime() const;
    unsigned int CheckRequestStatus() const;
    void SetQuitCallback(std::function<void()> callback);
    void SetAutoQuiterBackCallback(std::function<void()> callback);

    void OnLoggedIn(const int& status) override;
    void OnLoggedOut(const int& status) override;
    void OnTokenRefreshed(const int& status) override;
    void OnServerChanged(const int& status) override;
    void OnTokenAvailable(const int& status) override;
    void OnAccountCreated() override;
    bool OnAboutToLogout() override;
    void OnLoggingOut() override;
    void OnLoginDialogTimeout() override;
    void OnConsumerTokenAvailable(const wchar_t* consumerKey, const int& status) override;
    void OnConsumerTokenRefreshed(const wchar_t* consumerKey, const int& status) override;
    int OnOtherNotification(int notification, const wchar_t* text) override;

    std::string processName;
    std::string serverName;
    std::string eventServerName;
    std::shared_ptr<Ipc::TcpServer> requestServer;
    std::shared_ptr<Ipc::TcpEventServer> eventServer;
    std::shared_ptr<RequestManager> requestManager;
    std::shared_ptr<HostUiDispatcher> hostUiDispatcher;

private:
    bool startResult = false;
    bool observerAdded = false;
};

}  // namespace Corvanta::PellixServices
