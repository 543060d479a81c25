#include "sso/request_manager.h"

#include <chrono>
#include <limits>
#include <optional>
#include <exception>
#include <thread>
#include <utility>

#include "PxServicesCore/product_config.h"
#include "PxServicesCore/px_services_mgr.h"
#include "PxServicesCore/px_services_router.h"
#include "PxServicesCore/px_types.h"
#include "foundation/json_text.h"
#include "foundation/logger_wrapper.h"
#include "foundation/settings.h"
#include "foundation/system_utils.h"
#include "foundation/text_utils.h"
#include "security/process_cryptor.h"
#include "sso/host_ui_dispatch.h"
#include "sso/host_ui_work.h"
#include "sso/legacy_sso_sync.h"
#include "sso/lenient_json.h"
#include "sso/message_codec.h"
#include "sso/product_key.h"
#include "sso/request_names.h"
#include "sso/request_routes.h"
#include "sso/service_log.h"
#include "sso/service_settings.h"
#include "sso/usage_analytics.h"
#include "transport/message_log.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;

namespace {

constexpr const char* kServerProductLine = "CVSSO";
constexpr int kServerEnvironments = 3;
constexpr std::chrono::nanoseconds kFrozenSleep{1'000'000'000};

constexpr const char* kFreezingThread = "Freezing this thread";
constexpr const char* kDecodeFailed = "Failed to decode request %1%: %2% Request:\n%3%";
constexpr const char* kInvalidRequest = "Invalid request %1% received: %2%";
constexpr const char* kRequestReceived = "Request %1% received from product %2%";
constexpr const char* kRequestFinished = "Request %1% finished from product %2%";
constexpr const char* kNoSessionId = "No session id";
constexpr const char* kUnknownSessionId = "Unknown session id %1%";
constexpr const char* kNoSessionObject = "Internal error. Can't find object for the session id %1%.";
constexpr const char* kThreadNamePrefix = "Request: ";
constexpr const char* kNoServerProductConfig = "Server product configuration not registered: %1%";
constexpr const char* kWorkItemFailed = "Work item %1% failed in main thread: %2%";

// How often Stop looks whether the answers have gone out.
constexpr int32_t kAnswersSentPeriodMs = 15;

// A deadline one second from now that cannot overflow the steady clock.
std::chrono::steady_clock::time_point FrozenWakeUp() {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now().time_since_epoch();
    if (now > Clock::duration::max() - kFrozenSleep) {
        return Clock::time_point::max();
    }
    return Clock::time_point(now + kFrozenSleep);
}

void RegisterServerProductConfig() {
    ServiceSettings settings;
    try {
        settings = LoadServiceSettings();
    } catch (const StdUtil::SettingsError& error) {
        // The host's Start must not fail on a damaged settings file: the server still serves
        // every product that registers its own configuration.
        ServiceLog(LogLevel::Error, kNoServerProductConfig, error.what());
        return;
    }
    ProductConfig config;
    for (int server = 0; server < kServerEnvironments; ++server) {
        config.SetOAuth2ClientID(settings.serverClientIds[server].c_str());
        config.SetProductLineName(kServerProductLine);
        // The identity core may withhold its router; the server then serves without its own
        // configuration, as every request that needs the router fails anyway.
        if (PxServicesRouter* router = PxServicesRouter::GetInstanceEx()) {
            router->SetProductConfig(StdUtil::Utf8ToWide(settings.serverSessionId), server, config);
        }
    }
}

// A session keeps what its Handshake names for as long as it lives.
constexpr size_t kNameLimit = 256;
constexpr size_t kPathLimit = 4096;

bool NamesFitTheirBounds(const Json::Value& body) {
    return LenientText(LenientMember(body, kProductNameKey)).size() <= kNameLimit &&
           LenientText(LenientMember(body, kPluginVersionKey)).size() <= kNameLimit &&
           LenientText(LenientMember(body, kExecutableFileKey)).size() <= kPathLimit;
}

void AnswerBadArgument(RequestContext& context) {
    context.result = false;
    context.responseBody = Json::Value(Json::objectValue);
    context.responseBody[kStatusKey] = PxGeneralFailure;
}

}  // namespace

RequestManager::RequestManager(std::string serverName, std::string eventServerName)
    : serverName_(std::move(serverName)),
      eventServerName_(std::move(eventServerName)),
      queue_(this),
      sessions_(queue_),
      services_{sessions_, queue_, legacyBridge_, serverName_, eventServerName_, frozen_} {
    logger_ = std::make_shared<PXSDKLog::LoggerWrapper>(
        std::shared_ptr<PXSDKLog::Logger>(new PXSDKLog::Logger(L"PxIPCServer")));
    SetCryptorLogger(logger_);
    SetCryptor(GetCryptor());
    legacyBridge_.RegisterCallback(CvSSOWrapper::kUserChanged, [this] { OnLegacyUserChanged(legacyBridge_); });
    legacyBridge_.RegisterCallback(CvSSOWrapper::kLoggedOut, [] { OnLegacyLogout(); });
    // The connection is dropped on purpose: the slot stays connected for the bridge's life.
    legacyBridge_.loginRestored.connect([this] { OnLegacyLogin(legacyBridge_); });
    RegisterServerProductConfig();
    sessions_.UpdateIdleStart();
}

RequestManager::~RequestManager() {
    Stop();
}

void RequestManager::Stop() {
    queue_.Stop();
    {
        std::lock_guard<std::recursive_mutex> guard(inFlight_.mutex);
        autoQuiterBack_ = nullptr;
    }
    queue_.AbortPending();
}

void RequestManager::SetAutoQuiterBack(std::function<void()> callback) {
    std::lock_guard<std::recursive_mutex> guard(inFlight_.mutex);
    autoQuiterBack_ = std::move(callback);
}

bool RequestManager::HandleRequest(const std::vector<char>& request, bool wantsReply, std::vector<char>& response,
                                   std::string& requestKey) {
    requestKey.clear();
    if (!PxServicesMgr::IsInitialized()) {
        return false;
    }

    if (frozen_.load()) {
        ServiceLog(LogLevel::Warn, kFreezingThread);
        while (frozen_.load()) {
            std::this_thread::sleep_until(FrozenWakeUp());
        }
    }

    sessions_.SetIdleStart(0);

    const std::string text(request.begin(), request.end());
    std::string sessionId;
    std::string name;
    Json::Value body;
    std::string decodeError;
    const std::shared_ptr<ICryptor> cryptor = GetCryptor();
    Json::Value envelope;
    if (!DecodeRequest(text, sessionId, name, body, decodeError, cryptor.get(), logger_.get(), &envelope)) {
        // Text that is not JSON is left out, so that an unparsed password cannot reach the log.
        ServiceLog(LogLevel::Error, kDecodeFailed, name, decodeError,
                   envelope.isNull() ? std::string() : Ipc::MaskedJsonForLog(envelope));
        return false;
    }

    StdUtil::SetCurrentThreadName(kThreadNamePrefix + name);
    std::optional<std::chrono::steady_clock::time_point> loginStart;
    if (name == kLogin) {
        loginStart = std::chrono::steady_clock::now();
    }
    std::vector<std::string> versionParts;

    RequestContext context(services_, name, sessionId, body, wantsReply);
    if (name == kHandshake) {
        context.productName = LenientText(LenientMember(body, kProductNameKey));
    } else {
        std::string error;
        std::shared_ptr<ConnectedClient> found;
        const bool known = sessions_.Find(sessionId, found);
        if (sessionId.empty()) {
            error = kNoSessionId;
        } else if (!known) {
            error = FormatLine(kUnknownSessionId, sessionId);
        } else if (!found) {
            error = FormatLine(kNoSessionObject, sessionId);
        } else {
            context.client = found;
        }
        // Whoever names the session of a product that has ended must not act as that product.
        if (context.client && !IsProductRunning(*context.client)) {
            sessions_.RemoveDeadProduct(context.client);
            context.client.reset();
            error = FormatLine(kUnknownSessionId, sessionId);
        }
        if (!error.empty()) {
            ServiceLog(LogLevel::Error, kInvalidRequest, name, error);
            Json::Value errorBody(Json::objectValue);
            errorBody[kErrorMessageKey] = error;
            std::string encoded;
            EncodeResponse(false, errorBody, encoded);
            response.assign(encoded.begin(), encoded.end());
            return false;
        }
        context.identitySession = StdUtil::Utf8ToWide(context.client->identitySessionId);
        context.productName = context.client->productName;
        context.executableFile = context.client->executableFile;
        versionParts = SplitVersion(context.client->pluginVersion);
        ServiceLog(LogLevel::Info, kRequestReceived, name, MakeProductKey(*context.client));
    }

    if (name != kHeartBeat && name != kHandshake && name != kGoodbye) {
        requestKey = name;
        std::lock_guard<std::recursive_mutex> guard(inFlight_.mutex);
        ++inFlight_.map[name];
    }

    context.router = PxServicesRouter::GetInstanceEx();
    const RequestRoute* route = FindRoute(name);
    try {
        // The Handshake's handler would take any other body for an empty one.
        if (name == kHandshake && ((!body.isObject() && !body.isNull()) || !NamesFitTheirBounds(body))) {
            AnswerBadArgument(context);
        } else {
            (route ? route->handler : &RouteUnknown)(context);
        }
    } catch (const Json::Exception&) {
        // A body member of a type its request cannot read is a bad argument: answered as
        // such, so that the product can tell it from a server gone away.
        AnswerBadArgument(context);
    }

    std::string encoded;
    EncodeResponse(context.result, context.responseBody, encoded);
    response.assign(encoded.begin(), encoded.end());

    if (context.client) {
        ServiceLog(LogLevel::Info, kRequestFinished, name, MakeProductKey(*context.client));
        // Last, on the finished response, so that nothing it does can reach the product.
        TrackCommandEvent(
            {name, body, context.responseBody, context.result, context.executableFile, versionParts, loginStart});
    }
    return context.result;
}

void RequestManager::FinishRequest(const std::string& requestKey) {
    std::function<void()> callback;
    {
        std::lock_guard<std::recursive_mutex> guard(inFlight_.mutex);
        const auto found = inFlight_.map.find(requestKey);
        if (found != inFlight_.map.end()) {
            if (found->second <= 1) {
                inFlight_.map.erase(found);
            } else {
                --found->second;
            }
        }
        if (inFlight_.map.empty()) {
            callback = autoQuiterBack_;
        }
    }
    if (callback) {
        callback();
    }
}

bool RequestManager::WaitForAnswersSent(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto answered = [this] {
        if (queue_.HasWaitingHandlers()) {
            return false;
        }
        // The transport counts these out once it has written their reply.
        std::lock_guard<std::recursive_mutex> guard(inFlight_.mutex);
        for (const char* name : {kLogin, kLogout, kSetProductConfig, kLoadLoginFromCache}) {
            if (inFlight_.map.count(name) != 0) {
                return false;
            }
        }
        return true;
    };
    while (!answered()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswersSentPeriodMs));
    }
    return true;
}

void RequestManager::HandleMainThreadMessage(const std::wstring& text, bool flag) {
    // This runs inside the host's message handling: nothing may escape into it.
    const int32_t code = messageCode;
    try {
        PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
        switch (code) {
            case HostUiCloseLoginDialog:
                if (router) {
                    router->CloseDialog(text, flag ? PxSuccess : PxGeneralFailure);
                }
                break;
            case HostUiShowErrorDialog:
                if (router) {
                    router->ShowErrorDialog();
                    router->StartWatchingUri();
                }
                break;
            case HostUiShowWarningDialog:
                if (router) {
                    router->ShowWarningDialog();
                    router->StartWatchingUri();
                }
                break;
            case HostUiExecuteNextRequest:
                ExecuteNextAsyncRequest(services_, weak_from_this());
                break;
            default:
                break;
        }
    } catch (const std::exception& error) {
        ServiceLog(LogLevel::Error, kWorkItemFailed, code, error.what());
    }
}

}  // namespace Corvanta::PellixServices
