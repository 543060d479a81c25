#include "sso/usage_analytics.h"

#include <exception>
#include <memory>

#include "PxServicesCore/proxy_config_handler.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_types.h"
#include "PxServicesCore/telm_manager.h"
#include "foundation/process_utils.h"
#include "foundation/text_utils.h"
#include "sso/lenient_json.h"
#include "sso/request_names.h"
#include "sso/service_log.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;

namespace {

constexpr const char* kProductEventSent = "TELM func PostEventProduct return code: %1%";
constexpr const char* kCommandEventSent = "TELM func TrackComponentEventCommand return code: %1%";
constexpr const char* kCommandEventFailed = "TELM command event of request %1% not sent: %2%";

constexpr const char* kErrorCodeKey = "ErrorCode";
constexpr const char* kLoginDurationKey = "LoginDuration";
constexpr const char* kIsProxyEnabledKey = "IsProxyEnabled";
constexpr const char* kDetailsFlagsKey = "DetailsFlags";
constexpr const char* kTrue = "True";
constexpr const char* kFalse = "False";

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

// What follows the last '/' of each session's executable, each name followed by one space.
std::string ConnectedExecutables(const auto& clients) {
    std::string names;
    for (const auto& [sessionId, client] : clients) {
        if (!client) {
            continue;
        }
        const std::string& path = client->executableFile;
        const size_t slash = path.rfind('/');
        names += slash == std::string::npos ? path : path.substr(slash + 1);
        names += ' ';
    }
    return names;
}

bool IsProxyEnabled() {
    ProxyInformation information;
    return ProxyConfigHandler::GetInstance().GetCurrentProxyInfo(information) == PxSuccess;
}

Json::Value CommandDetails(const CommandEventInput& input) {
    Json::Value details(Json::objectValue);
    const Json::Value& status = LenientMember(input.responseBody, kStatusKey);
    if (IsLenientInt32(status)) {
        details[kErrorCodeKey] = LenientInt32(status);
    }
    if (input.name == kLogin) {
        if (input.loginStart) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                                      *input.loginStart);
            details[kLoginDurationKey] = static_cast<double>(elapsed.count()) / 1e9;
        }
        if (input.body.isObject() && input.body.isMember(kLoginModeKey)) {
            details[kLoginModeKey] = input.body[kLoginModeKey];
        }
        details[kIsProxyEnabledKey] = IsProxyEnabled() ? kTrue : kFalse;
    } else if (input.name == kLogout) {
        // Flags that are not a number count as none, as they do for the logout itself.
        details[kDetailsFlagsKey] = LenientInt32(LenientMember(input.body, kFlagsKey));
    }
    return details;
}

void SendCommandEvent(const CommandEventInput& input) {
    if (input.executableFile.empty() || !TELMManager::IsTrackingRequiredIpcCommand(input.name)) {
        return;
    }
    auto event = std::make_shared<TelmEventCommand>();
    event->details = CommandDetails(input);
    event->executableName = ExecutableFileName(input.executableFile);
    event->componentVersion = StdUtil::Join(input.versionParts, ".");
    event->commandName = input.name;
    event->commandResult = input.result;
    const std::shared_ptr<TELMManager> manager = TELMManager::GetInstance();
    if (!manager) {
        return;
    }
    const int code = manager->TrackComponentEventCommand(std::move(event));
    ServiceLog(LogLevel::Trace, kCommandEventSent, code);
}

}  // namespace

std::vector<std::string> SplitVersion(std::string version) {
    std::vector<std::string> parts;
    for (const std::string& piece : StdUtil::Split(std::move(version), ".")) {
        std::string part = Trimmed(piece);
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
    }
    return parts;
}

std::string ExecutableFileName(const std::string& path) {
    return StdUtil::WideToUtf8String(StdUtil::FileNamePart(StdUtil::Utf8ToWide(path)));
}

void TrackCommandEvent(const CommandEventInput& input) {
    try {
        SendCommandEvent(input);
    } catch (const std::exception& error) {
        ServiceLog(LogLevel::Warn, kCommandEventFailed, input.name, error.what());
    } catch (...) {
        ServiceLog(LogLevel::Warn, kCommandEventFailed, input.name, "unknown error");
    }
}

void TrackProductEvent(const std::map<std::string, std::shared_ptr<ConnectedClient>>& clients,
                       const ConnectedClient& client, bool connected) {
    auto event = std::make_shared<TelmEventProduct>();
    event->connectedExecutables = ConnectedExecutables(clients);
    event->executableName = ExecutableFileName(client.executableFile);
    event->componentVersion = client.pluginVersion;
    event->connectedCount = static_cast<int64_t>(clients.size());
    event->productProcessId = client.pid;
    event->isConnected = connected;
    event->supportBothLocalAndAdmin = client.supportBothLocalAndAdmin;
    const std::shared_ptr<TELMManager> manager = TELMManager::GetInstance();
    if (!manager) {
        return;
    }
    const int code = manager->TrackComponentEventProduct(std::move(event));
    ServiceLog(LogLevel::Info, kProductEventSent, code);
}

}  // namespace Corvanta::PellixServices
