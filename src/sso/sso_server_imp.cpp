#include "sso/sso_server_imp.h"

#include <chrono>
#include <string>

#include <boost/interprocess/exceptions.hpp>

#include "PXSDKLog/logger.h"
#include "PxServicesCore/px_services_mgr.h"
#include "PxServicesCore/px_services_router.h"
#include "foundation/logger_wrapper.h"
#include "foundation/text_utils.h"
#include "registry/ipc_server_info_shared_memory.h"
#include "sso/event_message.h"
#include "sso/request_handler.h"
#include "sso/request_manager.h"
#include "sso/request_names.h"
#include "sso/service_log.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;

namespace {

constexpr const wchar_t* kTransportLoggerName = L"PxIPCServer.Ipc";
constexpr const char* kServerNameBlank = "Failed to start SSO IPC server. Server name is blank.";
constexpr const char* kEventServerNameBlank = "Failed to start SSO IPC server. Event server name is blank.";
constexpr const char* kSharedDirUnusable = "Failed to start SSO IPC server. The shared IPC directory cannot be used: ";
constexpr const wchar_t* kSendingEventPrefix = L"Sending PxServices event ";
constexpr const wchar_t* kSendingEventSuffix = L" to all clients";
// The line is formed in a buffer of this many characters, its terminator included.
constexpr size_t kEventLineCapacity = 128;

constexpr const char* kConsumerKeyKey = "ConsumerKey";

// Long enough for every waiter to see its answer at its next poll and for the reply to be
// written; short enough that a product that reads no replies does not hold the host's exit.
constexpr std::chrono::milliseconds kAnswersSentLimit{2000};

Json::Value StatusBody(int status) {
    Json::Value body(Json::objectValue);
    body[kStatusKey] = status;
    return body;
}

Json::Value ConsumerBody(const wchar_t* consumerKey, int status) {
    Json::Value body = StatusBody(status);
    body[kConsumerKeyKey] = consumerKey ? StdUtil::WideToUtf8(std::wstring(consumerKey)) : std::string();
    return body;
}

}  // namespace

SSOServerImp::SSOServerImp(const std::string& serverName, const std::string& eventServerName,
                           const std::string& processName)
    : processName(processName), serverName(serverName), eventServerName(eventServerName) {
    const std::shared_ptr<PXSDKLog::ILogger> transportLogger =
        std::make_shared<PXSDKLog::LoggerWrapper>(std::make_shared<PXSDKLog::Logger>(kTransportLoggerName));
    requestServer = std::make_shared<Ipc::TcpServer>(Ipc::IpcServerInfoSharedMemory::kRegistryName, transportLogger);
    eventServer = std::make_shared<Ipc::TcpEventServer>(Ipc::IpcServerInfoSharedMemory::kRegistryName, transportLogger);
}

SSOServerImp::~SSOServerImp() {
    if (requestManager) {
        requestManager->Stop();
        // The transport writes no reply once it stops: the answers Stop gave must go out first.
        requestManager->WaitForAnswersSent(kAnswersSentLimit);
    }
    // An observer that was added is removed even when the identity core reports itself
    // uninitialised by now: left registered, it would be called after it is gone.
    if (observerAdded || PxServicesMgr::IsInitialized()) {
        PxServicesMgr::GetInstance()->RemoveObserver(this);
    }
    requestServer->Stop();
    eventServer->Stop();
}

bool SSOServerImp::Start(int threads) {
    // A second start would put a fresh manager behind the queries while the running request
    // server keeps serving through the first one.
    if (requestManager) {
        return startResult;
    }
    PxServicesMgr::GetInstance()->AddObserver(this);
    observerAdded = true;
    if (serverName.empty()) {
        ServiceLog(LogLevel::Error, kServerNameBlank);
        return false;
    }
    if (eventServerName.empty()) {
        ServiceLog(LogLevel::Error, kEventServerNameBlank);
        return false;
    }
    requestManager = std::shared_ptr<RequestManager>(new RequestManager(serverName, eventServerName));
    const auto handler = std::make_shared<RequestHandler>(requestManager);
    requestManager->Queue().SetHostUiDispatcher(hostUiDispatcher);
    // The servers resolve the shared IPC directory as they start; when no directory can be had
    // the start fails here rather than the exception leaving the exported Start.
    try {
        const bool requestServerStarted = requestServer->Start(serverName, processName, handler, threads, 0);
        const bool eventServerStarted = eventServer->Start(eventServerName, processName, nullptr);
        startResult = requestServerStarted && eventServerStarted;
    } catch (const boost::interprocess::interprocess_exception& e) {
        ServiceLog(LogLevel::Error, kSharedDirUnusable + std::string(e.what()));
        startResult = false;
    }
    return startResult;
}

int SSOServerImp::PostEvent(const std::string& name, const Json::Value& body) {
    std::wstring line = kSendingEventPrefix + StdUtil::Utf8ToWide(name) + kSendingEventSuffix;
    if (line.size() > kEventLineCapacity - 1) {
        line.resize(kEventLineCapacity - 1);
    }
    ServiceLogger().LogInfo(line.c_str());

    std::string text;
    BuildEventMessage(name, body, text);
    return BroadcastWithRetries([this, &text] { return eventServer->PostEvent(text.data(), text.size()); });
}

bool SSOServerImp::IsReady() const {
    return requestServer->IsListening();
}

bool SSOServerImp::IsIdle() const {
    if (!requestManager) {
        return false;
    }
    requestManager->Sessions().RemoveDeadProducts();
    return requestManager->Sessions().HasNothingToDo();
}

unsigned int SSOServerImp::GetIdleStartTime() const {
    if (!requestManager || !requestManager->Sessions().HasNothingToDo()) {
        return 0;
    }
    return static_cast<unsigned int>(requestManager->Sessions().IdleStart());
}

unsigned int SSOServerImp::CheckRequestStatus() const {
    if (!requestManager || requestManager->HasRequestsInFlight()) {
        return 1;
    }
    PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
    // Without a router nobody can tell whether its HTTP calls are done: report busy.
    if (!router) {
        return 1;
    }
    return router->CheckHttpReqStatus() != 0 ? 1 : 0;
}

void SSOServerImp::SetQuitCallback(std::function<void()> callback) {
    requestServer->SetQuitCallback(std::move(callback));
}

void SSOServerImp::SetAutoQuiterBackCallback(std::function<void()> callback) {
    if (requestManager) {
        requestManager->SetAutoQuiterBack(std::move(callback));
    }
}

void SSOServerImp::OnLoggedIn(const int& status) {
    PostEvent("LoggedIn", StatusBody(status));
}

void SSOServerImp::OnLoggedOut(const int& status) {
    PostEvent("LoggedOut", StatusBody(status));
}

void SSOServerImp::OnTokenRefreshed(const int& status) {
    PostEvent("TokenRefreshed", StatusBody(status));
}

void SSOServerImp::OnServerChanged(const int& status) {
    PostEvent("ServerChanged", StatusBody(status));
}

void SSOServerImp::OnTokenAvailable(const int& status) {
    PostEvent("TokenAvailable", StatusBody(status));
}

void SSOServerImp::OnAccountCreated() {
    PostEvent("AccountCreated", Json::Value());
}

bool SSOServerImp::OnAboutToLogout() {
    PostEvent("AboutToLogout", Json::Value());
    return true;
}

void SSOServerImp::OnLoggingOut() {
    PostEvent("LoggingOut", Json::Value());
}

void SSOServerImp::OnLoginDialogTimeout() {
    PostEvent("LoginDialogTimeoutInPxIPCServer", Json::Value());
}

void SSOServerImp::OnConsumerTokenAvailable(const wchar_t* consumerKey, const int& status) {
    PostEvent("TokenAvailable", ConsumerBody(consumerKey, status));
}

void SSOServerImp::OnConsumerTokenRefreshed(const wchar_t* consumerKey, const int& status) {
    PostEvent("TokenRefreshed", ConsumerBody(consumerKey, status));
}

int SSOServerImp::OnOtherNotification(int, const wchar_t*) {
    return 0;
}

}  // namespace Corvanta::PellixServices
