#include "PxServicesCore/px_services_router.h"

#include <algorithm>

#include "core_state.h"
#include "router_instance.h"
#include "core_text.h"

namespace Corvanta::PellixServices {

using namespace CoreDetail;
using CoreControl::Notification;
using CoreControl::User;

PxServicesRouter& RouterInstance::Get() {
    static PxServicesRouter router;
    return router;
}

namespace {

Json::Value SessionArgs(const std::wstring& session) {
    Json::Value arguments;
    arguments["session"] = ToUtf8(session);
    return arguments;
}

std::optional<User> SignedIn() {
    CoreState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.user;
}

bool TokenUsable(const User& user) {
    return !user.accessToken.empty() && (user.accessTokenExpiry == 0 || user.accessTokenExpiry > NowSeconds());
}

void FillUser(const User& user, UserInformation& info) {
    info.isLoggedIn = true;
    info.accountName = FromUtf8(user.accountName);
    info.userId = FromUtf8(user.userId);
    info.firstName = FromUtf8(user.firstName);
    info.lastName = FromUtf8(user.lastName);
    info.email = FromUtf8(user.email);
    info.analyticsId = FromUtf8(user.analyticsId);
    info.userName = FromUtf8(user.userName);
    info.loginExpiryDate = user.loginExpiryDate;
}

bool SameProxy(const pxsdk_proxy_info_server& proxy, const std::string& server, std::uint32_t port) {
    return proxy.server == server && proxy.port == port;
}

}  // namespace

PxServicesRouter* PxServicesRouter::GetInstanceEx() {
    CoreState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.routerAvailable ? &RouterInstance::Get() : nullptr;
}

bool PxServicesRouter::IsLoggedIn(const std::wstring& session) {
    Record("PxServicesRouter::IsLoggedIn", SessionArgs(session));
    return AnswerBool(AnswerFor("PxServicesRouter::IsLoggedIn"), SignedIn().has_value());
}

bool PxServicesRouter::IsLoginValid(const std::wstring& session) {
    Record("PxServicesRouter::IsLoginValid", SessionArgs(session));
    const auto user = SignedIn();
    return AnswerBool(AnswerFor("PxServicesRouter::IsLoginValid"), user && LoginValid(*user));
}

bool PxServicesRouter::IsOAuth2TokenExpired(const std::wstring& session) {
    Record("PxServicesRouter::IsOAuth2TokenExpired", SessionArgs(session));
    const auto user = SignedIn();
    return AnswerBool(AnswerFor("PxServicesRouter::IsOAuth2TokenExpired"), !user || !TokenUsable(*user));
}

bool PxServicesRouter::IsOAuth2TokenAvailable(const std::wstring& session) {
    Record("PxServicesRouter::IsOAuth2TokenAvailable", SessionArgs(session));
    const auto user = SignedIn();
    return AnswerBool(AnswerFor("PxServicesRouter::IsOAuth2TokenAvailable"), user && TokenUsable(*user));
}

std::uint64_t PxServicesRouter::GetOAuth2AccessTokenExpiryDate(const std::wstring& session) {
    Record("PxServicesRouter::GetOAuth2AccessTokenExpiryDate", SessionArgs(session));
    const auto user = SignedIn();
    const std::uint64_t expiry =
        user ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, user->accessTokenExpiry)) : 0;
    return AnswerUInt(AnswerFor("PxServicesRouter::GetOAuth2AccessTokenExpiryDate"), expiry);
}

PxErrorCode PxServicesRouter::GetUserInfo(const std::wstring& session, UserInformation* info) {
    Record("PxServicesRouter::GetUserInfo", SessionArgs(session));
    const auto answer = AnswerFor("PxServicesRouter::GetUserInfo");
    auto user = SignedIn();
    if (answer && answer->isObject() && answer->isMember("user")) {
        User answered;
        std::string ignored;
        user = UserFromJson((*answer)["user"], answered, ignored) ? std::optional<User>(answered) : user;
    }
    const PxErrorCode status = AnswerStatus(answer, user ? PxSuccess : PxNotLoggedIn);
    if (info == nullptr) {
        return PxGeneralFailure;
    }
    if (status == PxSuccess && user) {
        FillUser(*user, *info);
    }
    return status;
}

PxErrorCode PxServicesRouter::Logout(const std::wstring& session, pxsdk_logout_flags flags) {
    Json::Value arguments = SessionArgs(session);
    arguments["flags"] = static_cast<Json::UInt>(flags);
    Record("PxServicesRouter::Logout", arguments);
    const auto answer = AnswerFor("PxServicesRouter::Logout");
    const bool signedIn = SignedIn().has_value();
    const PxErrorCode status = AnswerStatus(answer, signedIn ? PxSuccess : PxNotLoggedIn);
    if (status != PxSuccess || !signedIn) {
        return status;
    }
    DeliverChange(Notification::LoggingOut);
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.user.reset();
    }
    DeliverChange(Notification::LoggedOut, PxSuccess);
    return status;
}

PxErrorCode PxServicesRouter::GetSessionUri(const std::wstring& session, const std::wstring& destinationUri,
                                            bool isEncoded, std::wstring& sessionUri) {
    Json::Value arguments = SessionArgs(session);
    arguments["destinationUri"] = ToUtf8(destinationUri);
    arguments["isEncoded"] = isEncoded;
    Record("PxServicesRouter::GetSessionUri", arguments);
    const auto answer = AnswerFor("PxServicesRouter::GetSessionUri");
    const auto user = SignedIn();
    std::string uri;
    if (user) {
        uri = "https://identity.example.invalid/session?user=" + user->userId +
              "&destination=" + ToUtf8(destinationUri) + (isEncoded ? "&encoded=1" : "&encoded=0");
    }
    sessionUri = FromUtf8(AnswerText(answer, "sessionUri", uri));
    return AnswerStatus(answer, user ? PxSuccess : PxNotLoggedIn);
}

PxErrorCode PxServicesRouter::GetProfileInfo(std::wstring& profile, std::string& lastUpdateTime) {
    Record("PxServicesRouter::GetProfileInfo", {});
    const auto answer = AnswerFor("PxServicesRouter::GetProfileInfo");
    const auto user = SignedIn();
    profile = FromUtf8(AnswerText(answer, "profile", user ? user->profileInfo : std::string()));
    lastUpdateTime = AnswerText(answer, "lastUpdateTime", user ? user->profileLastUpdateTime : std::string());
    return AnswerStatus(answer, user ? PxSuccess : PxNotLoggedIn);
}

PxErrorCode PxServicesRouter::GetOAuth2AccessToken(const std::wstring& session, std::wstring& token, int maxLength,
                                                   bool waitForValidToken, std::int64_t& expiry) {
    Json::Value arguments = SessionArgs(session);
    arguments["maxLength"] = maxLength;
    arguments["waitForValidToken"] = waitForValidToken;
    Record("PxServicesRouter::GetOAuth2AccessToken", arguments);
    const auto answer = AnswerFor("PxServicesRouter::GetOAuth2AccessToken");
    const auto user = SignedIn();
    PxErrorCode status = PxNotLoggedIn;
    std::string text;
    std::int64_t until = 0;
    if (user) {
        status = TokenUsable(*user) ? PxSuccess : PxGeneralFailure;
        if (status == PxSuccess) {
            text = user->accessToken;
            until = user->accessTokenExpiry;
        }
    }
    status = AnswerStatus(answer, status);
    text = AnswerText(answer, "token", text);
    if (answer && answer->isObject() && (*answer)["expiry"].isInt64()) {
        until = (*answer)["expiry"].asInt64();
    }
    std::wstring wide = FromUtf8(text);
    if (maxLength > 0 && wide.size() > static_cast<std::size_t>(maxLength)) {
        token.clear();
        expiry = 0;
        return PxGeneralFailure;
    }
    token = std::move(wide);
    expiry = until;
    return status;
}

PxErrorCode PxServicesRouter::GetOAuth2IdToken(const std::wstring& session, std::wstring& token) {
    Record("PxServicesRouter::GetOAuth2IdToken", SessionArgs(session));
    const auto answer = AnswerFor("PxServicesRouter::GetOAuth2IdToken");
    const auto user = SignedIn();
    PxErrorCode status = PxNotLoggedIn;
    std::string text;
    if (user) {
        status = user->idToken.empty() ? PxGeneralFailure : PxSuccess;
        text = user->idToken;
    }
    token = FromUtf8(AnswerText(answer, "token", text));
    return AnswerStatus(answer, status);
}

PxErrorCode PxServicesRouter::RefreshOAuth2Token(const std::wstring& session, bool waitToFinish) {
    Json::Value arguments = SessionArgs(session);
    arguments["waitToFinish"] = waitToFinish;
    Record("PxServicesRouter::RefreshOAuth2Token", arguments);
    const bool signedIn = SignedIn().has_value();
    const PxErrorCode status =
        AnswerStatus(AnswerFor("PxServicesRouter::RefreshOAuth2Token"), signedIn ? PxSuccess : PxNotLoggedIn);
    if (status == PxSuccess && signedIn) {
        DeliverChange(Notification::TokenRefreshed, PxSuccess);
    }
    return status;
}

PxErrorCode PxServicesRouter::ShowAccountSettings(const std::wstring& session, int& result) {
    Record("PxServicesRouter::ShowAccountSettings", SessionArgs(session));
    const auto answer = AnswerFor("PxServicesRouter::ShowAccountSettings");
    const bool signedIn = SignedIn().has_value();
    result = static_cast<int>(answer && answer->isObject() && (*answer)["result"].isInt() ? (*answer)["result"].asInt()
                                                                                          : (signedIn ? 1 : 0));
    return AnswerStatus(answer, signedIn ? PxSuccess : PxNotLoggedIn);
}

PxErrorCode PxServicesRouter::SetProductConfig(const std::wstring& session, int server, const ProductConfig& config) {
    char buffer[256];
    Json::Value arguments = SessionArgs(session);
    arguments["server"] = server;
    arguments["oauth2clientid"] = config.GetOAuth2ClientID(buffer, sizeof buffer) ? buffer : "";
    arguments["oauth2tokenscope"] = config.GetOAuth2AccessTokenScope(buffer, sizeof buffer) ? buffer : "";
    arguments["productLineName"] = config.GetProductLineName(buffer, sizeof buffer) ? buffer : "";
    arguments["productReleaseId"] = config.GetProductReleaseId(buffer, sizeof buffer) ? buffer : "";
    arguments["productBuildId"] = config.GetProductBuildId(buffer, sizeof buffer) ? buffer : "";
    Record("PxServicesRouter::SetProductConfig", arguments);
    const PxErrorCode status = AnswerStatus(AnswerFor("PxServicesRouter::SetProductConfig"), PxSuccess);
    if (status == PxSuccess) {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.productConfigs.insert_or_assign(std::make_pair(session, server), config);
    }
    return status;
}

PxErrorCode PxServicesRouter::GetProductConfig(const std::wstring& session, int server, ProductConfig& config) {
    Json::Value arguments = SessionArgs(session);
    arguments["server"] = server;
    Record("PxServicesRouter::GetProductConfig", arguments);
    const auto answer = AnswerFor("PxServicesRouter::GetProductConfig");
    PxErrorCode status = PxGeneralFailure;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        auto found = state.productConfigs.find(std::make_pair(session, server));
        if (found != state.productConfigs.end()) {
            config = found->second;
            status = PxSuccess;
        }
    }
    if (answer && answer->isObject()) {
        const std::pair<const char*, PxErrorCode (ProductConfig::*)(const char*)> setters[] = {
            {"oauth2clientid", &ProductConfig::SetOAuth2ClientID},
            {"oauth2tokenscope", &ProductConfig::SetOAuth2TokenScope},
            {"productLineName", &ProductConfig::SetProductLineName},
            {"productReleaseId", &ProductConfig::SetProductReleaseId},
            {"productBuildId", &ProductConfig::SetProductBuildId},
        };
        for (const auto& [name, setter] : setters) {
            if ((*answer)[name].isString()) {
                (config.*setter)((*answer)[name].asCString());
            }
        }
    }
    return AnswerStatus(answer, status);
}

PxErrorCode PxServicesRouter::SetOverridingConfig(std::unique_ptr<BaseConfig> config) {
    Json::Value arguments(Json::objectValue);
    if (config) {
        arguments["configType"] = config->GetConfigType();
    }
    Record("PxServicesRouter::SetOverridingConfig", arguments);
    const PxErrorCode status =
        AnswerStatus(AnswerFor("PxServicesRouter::SetOverridingConfig"), config ? PxSuccess : PxGeneralFailure);
    if (status == PxSuccess && config) {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.overridingConfig = std::move(config);
    }
    return status;
}

PxErrorCode PxServicesRouter::SetServer(const std::wstring& session, Server server) {
    Json::Value arguments = SessionArgs(session);
    arguments["server"] = static_cast<int>(server);
    Record("PxServicesRouter::SetServer", arguments);
    const PxErrorCode status = AnswerStatus(AnswerFor("PxServicesRouter::SetServer"), PxSuccess);
    if (status != PxSuccess) {
        return status;
    }
    bool changed;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        changed = state.server != static_cast<int>(server);
        state.server = static_cast<int>(server);
    }
    if (changed) {
        DeliverChange(Notification::ServerChanged, PxSuccess);
    }
    return status;
}

PxErrorCode PxServicesRouter::GenerateVXR(const std::wstring& session, CrashType crashType) {
    Json::Value arguments = SessionArgs(session);
    arguments["crashType"] = static_cast<int>(crashType);
    Record("PxServicesRouter::GenerateVXR", arguments);
    return AnswerStatus(AnswerFor("PxServicesRouter::GenerateVXR"), PxSuccess);
}

PxErrorCode PxServicesRouter::HasProxyInfo(const std::string& server, std::uint32_t port) {
    Json::Value arguments;
    arguments["server"] = server;
    arguments["port"] = port;
    Record("PxServicesRouter::HasProxyInfo", arguments);
    bool found;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        found = std::any_of(state.proxies.begin(), state.proxies.end(),
                            [&](const auto& proxy) { return SameProxy(proxy, server, port); });
    }
    return AnswerStatus(AnswerFor("PxServicesRouter::HasProxyInfo"), found ? PxSuccess : PxGeneralFailure);
}

PxErrorCode PxServicesRouter::GetProxyInfo(const std::string& server, std::uint32_t port,
                                           pxsdk_proxy_info_server& info) {
    Json::Value arguments;
    arguments["server"] = server;
    arguments["port"] = port;
    Record("PxServicesRouter::GetProxyInfo", arguments);
    const auto answer = AnswerFor("PxServicesRouter::GetProxyInfo");
    PxErrorCode status = PxGeneralFailure;
    pxsdk_proxy_info_server found;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        auto match = std::find_if(state.proxies.begin(), state.proxies.end(),
                                  [&](const auto& proxy) { return SameProxy(proxy, server, port); });
        if (match != state.proxies.end()) {
            found = *match;
            status = PxSuccess;
        }
    }
    status = AnswerStatus(answer, status);
    found.server = AnswerText(answer, "server", found.server);
    found.userName = AnswerText(answer, "userName", found.userName);
    found.password = AnswerText(answer, "password", found.password);
    if (answer && answer->isObject() && (*answer)["port"].isUInt()) {
        found.port = (*answer)["port"].asUInt();
    }
    if (status == PxSuccess) {
        info = found;
    }
    return status;
}

PxErrorCode PxServicesRouter::SetProxyInfo(const pxsdk_proxy_info_server& info) {
    Json::Value arguments;
    arguments["server"] = info.server;
    arguments["userName"] = info.userName;
    arguments["password"] = Secret(info.password);
    arguments["port"] = info.port;
    Record("PxServicesRouter::SetProxyInfo", arguments);
    const PxErrorCode status =
        AnswerStatus(AnswerFor("PxServicesRouter::SetProxyInfo"), info.server.empty() ? PxGeneralFailure : PxSuccess);
    if (status == PxSuccess && !info.server.empty()) {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        std::erase_if(state.proxies, [&](const auto& proxy) { return SameProxy(proxy, info.server, info.port); });
        state.proxies.push_back(info);
    }
    return status;
}

PxErrorCode PxServicesRouter::ClearProxyInfo() {
    Record("PxServicesRouter::ClearProxyInfo", {});
    const PxErrorCode status = AnswerStatus(AnswerFor("PxServicesRouter::ClearProxyInfo"), PxSuccess);
    if (status == PxSuccess) {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.proxies.clear();
    }
    return status;
}

int PxServicesRouter::CheckHttpReqStatus() {
    Record("PxServicesRouter::CheckHttpReqStatus", {});
    int pending;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        pending = state.httpRequestsPending;
    }
    return static_cast<int>(AnswerInt(AnswerFor("PxServicesRouter::CheckHttpReqStatus"), pending));
}

bool PxServicesRouter::HeartBeat(std::wstring session) {
    Record("PxServicesRouter::HeartBeat", SessionArgs(session));
    return AnswerBool(AnswerFor("PxServicesRouter::HeartBeat"), true);
}

PxErrorCode PxServicesRouter::SetHostApplicationWindow(const std::wstring& session, std::uint64_t window) {
    Json::Value arguments = SessionArgs(session);
    arguments["window"] = Json::UInt64(window);
    Record("PxServicesRouter::SetHostApplicationWindow", arguments);
    return AnswerStatus(AnswerFor("PxServicesRouter::SetHostApplicationWindow"), PxSuccess);
}

PxErrorCode PxServicesRouter::CloseDialog(std::wstring text, PxErrorCode code) {
    Json::Value arguments;
    arguments["text"] = ToUtf8(text);
    arguments["code"] = code;
    Record("PxServicesRouter::CloseDialog", arguments);
    return AnswerStatus(AnswerFor("PxServicesRouter::CloseDialog"), PxSuccess);
}

PxErrorCode PxServicesRouter::ShowErrorDialog() {
    Record("PxServicesRouter::ShowErrorDialog", {});
    return AnswerStatus(AnswerFor("PxServicesRouter::ShowErrorDialog"), PxSuccess);
}

PxErrorCode PxServicesRouter::ShowWarningDialog() {
    Record("PxServicesRouter::ShowWarningDialog", {});
    return AnswerStatus(AnswerFor("PxServicesRouter::ShowWarningDialog"), PxSuccess);
}

PxErrorCode PxServicesRouter::StartWatchingUri() {
    Record("PxServicesRouter::StartWatchingUri", {});
    return AnswerStatus(AnswerFor("PxServicesRouter::StartWatchingUri"), PxSuccess);
}

}  // namespace Corvanta::PellixServices
