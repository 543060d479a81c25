#include "sso/request_manager.h"
#include "sso/service_log.h"

namespace Corvanta::PellixServices {

namespace {

constexpr const char* kClientPidKey = "ClientPid";
constexpr const char* kFreezingAllThreads =
    "Freezing all the IPC handler threads in this SSO process. This SSO process won't respond "
    "to IPC messages anymore. It needs to be killed and restarted.";

}  // namespace

bool RequestManager::HandleFreezeServerProcess(std::wstring, const Json::Value& body) {
    // Read for its type check only: a "ClientPid" that is no number ends the request.
    (void)body[kClientPidKey].asInt64();
    ServiceLog(PXSDKLog::LogLevel::Warn, kFreezingAllThreads);
    frozen.store(true);
    return true;
}

}  // namespace Corvanta::PellixServices
