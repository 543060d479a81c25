#include "sso/request_manager.h"

#include <chrono>
#include <limits>
#include <optional>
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
#include "sso/lenient_json.h"
#include "sso/message_codec.h"
#include "sso/product_key.h"
#include "sso/request_names.h"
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
constexpr const char* kNoSessionObject =
    "Internal error. Can't find object for the session id %1%.";
constexpr const char* kThreadNamePrefix = "Request: ";
constexpr const char* kNoServerProductConfig =
    "Server product configuration not registered: %1%";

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

RequestManager::RequestManager(std::string serverName, std::string eventServerName) {
    {
        std::lock_guard<std::recursive_mutex> guard(sessionCounterLock);
        sessionCounter = 0;
    }
    this->serverName = std::move(serverName);
    this->eventServerName = std::move(eventServerName);
    logger = std::make_shared<PXSDKLog::LoggerWrapper>(
        std::shared_ptr<PXSDKLog::Logger>(new PXSDKLog::Logger(L"PxIPCServer")));
    SetCryptorLogger(logger);
    SetCryptor(GetCryptor());
    legacyBridge.RegisterCallback(CvSSOWrapper::kUserChanged, [this] { OnLegacyUserChanged(); });
    legacyBridge.RegisterCallback(CvSSOWrapper::kLoggedOut, [this] { OnLegacyLogout(); });
    // The connection is dropped on purpose: the slot stays connected for the bridge's life.
    legacyBridge.loginRestored.connect([this] { OnLegacyLogin(); });
    RegisterServerProductConfig();
    UpdateIdleStart();
    std::lock_guard<std::recursive_mutex> guard(inFlight.mutex);
    autoQuiterBack = nullptr;
}

RequestManager::~RequestManager() {
    Stop();
}

void RequestManager::Stop() {
    {
        std::lock_guard<std::recursive_mutex> guard(asyncQueue.mutex);
        stopped = true;
        // An open login has left the queue and its waiter has no practical limit: answered
        // now, its handler thread does not keep the request server from stopping. A login
        // whose handler is still running is answered when that returns. Either stays in
        // loginInProgress, so that its window is closed when it ends.
        if (loginInProgress && loginInProgress != executing) {
            CompleteAsyncRequest(loginInProgress, false);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(inFlight.mutex);
        autoQuiterBack = nullptr;
    }
    AbortPendingAsyncRequests();
}

void RequestManager::SetAutoQuiterBack(std::function<void()> callback) {
    std::lock_guard<std::recursive_mutex> guard(inFlight.mutex);
    autoQuiterBack = std::move(callback);
}

bool RequestManager::HandleRequest(const std::vector<char>& request, bool wantsReply,
                                   std::vector<char>& response, std::string& requestKey) {
    requestKey.clear();
    if (!PxServicesMgr::IsInitialized()) {
        return false;
    }

    if (frozen.load()) {
        ServiceLog(LogLevel::Warn, kFreezingThread);
        while (frozen.load()) {
            std::this_thread::sleep_until(FrozenWakeUp());
        }
    }

    idleStart.store(0);

    const std::string text(request.begin(), request.end());
    std::string sessionId;
    std::string name;
    Json::Value body;
    std::string decodeError;
    const std::shared_ptr<ICryptor> cryptor = GetCryptor();
    Json::Value envelope;
    if (!DecodeRequest(text, sessionId, name, body, decodeError, cryptor.get(), logger.get(),
                       &envelope)) {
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

    RequestContext context(name, sessionId, body, wantsReply);
    if (name == kHandshake) {
        context.productName = LenientText(LenientMember(body, kProductNameKey));
    } else {
        std::string error;
        {
            std::lock_guard<std::recursive_mutex> guard(clients.mutex);
            const auto found = clients.map.find(sessionId);
            if (sessionId.empty()) {
                error = kNoSessionId;
            } else if (found == clients.map.end()) {
                error = FormatLine(kUnknownSessionId, sessionId);
            } else if (!found->second) {
                error = FormatLine(kNoSessionObject, sessionId);
            } else {
                context.client = found->second;
            }
        }
        // Whoever names the session of a product that has ended must not act as that product.
        if (context.client && !IsProductRunning(*context.client)) {
            RemoveDeadProduct(context.client);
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
        std::lock_guard<std::recursive_mutex> guard(inFlight.mutex);
        ++inFlight.map[name];
    }

    context.router = PxServicesRouter::GetInstanceEx();
    const RequestRoute* route = FindRoute(name);
    try {
        // The Handshake's handler would take any other body for an empty one.
        if (name == kHandshake && ((!body.isObject() && !body.isNull()) || !NamesFitTheirBounds(body))) {
            AnswerBadArgument(context);
        } else {
            (this->*(route ? route->handler : &RequestManager::RouteUnknown))(context);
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
        TrackCommandEvent({name, body, context.responseBody, context.result, context.executableFile,
                           versionParts, loginStart});
    }
    return context.result;
}

void RequestManager::FinishRequest(const std::string& requestKey) {
    std::function<void()> callback;
    {
        std::lock_guard<std::recursive_mutex> guard(inFlight.mutex);
        const auto found = inFlight.map.find(requestKey);
        if (found != inFlight.map.end()) {
            if (found->second <= 1) {
                inFlight.map.erase(found);
            } else {
                --found->second;
            }
        }
        if (inFlight.map.empty()) {
            callback = autoQuiterBack;
        }
    }
    if (callback) {
        callback();
    }
}

}  // namespace Corvanta::PellixServices
