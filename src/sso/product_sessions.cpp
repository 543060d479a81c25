#include <algorithm>
#include <chrono>
#include <vector>

#include "PxServicesCore/internal_handler.h"
#include "PxServicesCore/px_types.h"
#include "foundation/process_utils.h"
#include "foundation/text_utils.h"
#include "sso/lenient_json.h"
#include "sso/product_key.h"
#include "sso/request_manager.h"
#include "sso/request_names.h"
#include "sso/service_log.h"
#include "sso/session_id.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;
using StdUtil::Utf8ToWide;

namespace {

constexpr const char* kHandshakeReceived = "Handshake received from product %1%:%2%:%3%, %4%";
constexpr const char* kHandshakeFailed =
    "Handshake failed. Missing or blank parameters: pid, product name, or product exe file.";
constexpr const char* kSessionAssigned = "Session id assigned for product %1%";
constexpr const char* kClientConnected = "Client connected: %1%. %2% client(s) connected currently.";
constexpr const char* kGoodbyeReceived = "Goodbye received from product %1%";
constexpr const char* kCheckingDeadProducts = "Checking for dead products";
constexpr const char* kRemovingDeadProduct = "Removing dead product: %1% %2%";
constexpr const char* kDisconnectedDuringLogin =
    "Client %1% is disconnected but it is Login in progress.";
constexpr const char* kClientDisconnected =
    "Client disconnected: %1%. %2% client(s) connected currently.";

constexpr const char* kPidKey = "Pid";
constexpr const char* kExecutableFileKey = "ExecutableFile";
constexpr const char* kPluginVersionKey = "PxSDKPluginVersion";
constexpr const char* kSupportBothKey = "SupportBothLocalAndAdmin";
constexpr const char* kSessionIdKey = "SessionId";
constexpr const char* kServerVersionKey = "ServerVersion";
constexpr const char* kServerVersion = "1.16.5.1";

constexpr int16_t kLastSessionCounter = 255;

int64_t SecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool IsProductRunning(const ConnectedClient& client) {
    return StdUtil::IsProcessRunning(static_cast<uint32_t>(client.pid), client.executableFile);
}

bool RequestManager::HandleHandshake(const Json::Value& body, Json::Value& response) {
    std::lock_guard<std::recursive_mutex> sessionGuard(sessionLock);
    RemoveDeadProducts();

    auto client = std::make_shared<ConnectedClient>();
    client->pid = LenientInt64(LenientMember(body, kPidKey));
    client->productName = LenientText(LenientMember(body, kProductNameKey));
    client->executableFile = LenientText(LenientMember(body, kExecutableFileKey));
    client->pluginVersion = LenientText(LenientMember(body, kPluginVersionKey));
    client->supportBothLocalAndAdmin = LenientBool(LenientMember(body, kSupportBothKey));

    ServiceLog(LogLevel::Info, FormatLine(kHandshakeReceived, client->productName,
                                          ExecutableStem(client->executableFile), client->pid,
                                          client->executableFile));
    if (client->pid == 0 || client->productName.empty() || client->executableFile.empty()) {
        ServiceLog(LogLevel::Error, kHandshakeFailed);
        return false;
    }

    int64_t id = 0;
    {
        std::lock_guard<std::recursive_mutex> counterGuard(sessionCounterLock);
        if (sessionCounter >= kLastSessionCounter) {
            sessionCounter = 0;
        }
        ++sessionCounter;
        id = ComposeSessionId(SessionIdRandomBits(), sessionCounter);
    }
    const std::string idText = SessionIdText(id);
    client->identitySessionId = idText;
    client->sessionId = idText;

    response[kSessionIdKey] = idText;
    response[kServerVersionKey] = kServerVersion;

    // The signature check at the first HeartBeat takes the Windows form of the path.
    std::string checkPath = client->executableFile;
    std::replace(checkPath.begin(), checkPath.end(), '/', '\\');
    AddBinaryToCheck(idText, checkPath);

    ServiceLog(LogLevel::Info, FormatLine(kSessionAssigned, MakeProductKey(*client)));
    OnClientConnected(client);
    return true;
}

bool RequestManager::OnClientConnected(std::shared_ptr<ConnectedClient> client) {
    if (!client) {
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> clientsGuard(clients.mutex);
        clients.map[client->sessionId] = client;
    }
    if (!InternalHandler::AddProduct(Utf8ToWide(client->identitySessionId), client->pid,
                                     Utf8ToWide(client->executableFile),
                                     Utf8ToWide(client->productName))) {
        return true;
    }
    std::lock_guard<std::recursive_mutex> clientsGuard(clients.mutex);
    ServiceLog(LogLevel::Info,
               FormatLine(kClientConnected, MakeProductKey(*client), clients.map.size()));
    if (!client->executableFile.empty()) {
        TrackProductEvent(client, true);
    }
    return true;
}

void RequestManager::HandleGoodbye(std::shared_ptr<AsyncRequest> request) {
    const std::shared_ptr<ConnectedClient> client = clients.Get(request->sessionId, nullptr);
    CompleteAsyncRequest(request, client ? OnGoodbye(client) : false);
}

bool RequestManager::OnGoodbye(std::shared_ptr<ConnectedClient> client) {
    if (!client) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> sessionGuard(sessionLock);
    // The Goodbye's handler thread and the UI thread may both try to end the session; the
    // second finds it gone and must not end it again.
    if (clients.Get(client->sessionId, nullptr) != client) {
        return false;
    }
    ServiceLog(LogLevel::Info, FormatLine(kGoodbyeReceived, MakeProductKey(*client)));
    OnClientDisconnected(client);
    return true;
}

bool RequestManager::OnClientDisconnected(std::shared_ptr<ConnectedClient> client) {
    if (!client) {
        return false;
    }
    const std::wstring session = Utf8ToWide(client->identitySessionId);
    if (InternalHandler::GetProductState(session) == PxServicesConsts::ProductStateLoginInProgress) {
        ServiceLog(LogLevel::Info, FormatLine(kDisconnectedDuringLogin, MakeProductKey(*client)));
        std::lock_guard<std::recursive_mutex> clientsGuard(clients.mutex);
        // A product whose process lives on is never found dead: the sweeps retry it instead.
        if (clients.map.count(client->sessionId) != 0) {
            keptSessions.insert(client->sessionId);
        }
        return true;
    }
    std::lock_guard<std::recursive_mutex> clientsGuard(clients.mutex);
    clients.map.erase(client->sessionId);
    keptSessions.erase(client->sessionId);
    {
        std::lock_guard<std::recursive_mutex> binariesGuard(binariesToCheck.mutex);
        binariesToCheck.map.erase(client->sessionId);
    }
    if (InternalHandler::RemoveProduct(session)) {
        ServiceLog(LogLevel::Info,
                   FormatLine(kClientDisconnected, MakeProductKey(*client), clients.map.size()));
        if (!client->executableFile.empty()) {
            TrackProductEvent(client, false);
        }
    }
    return true;
}

bool RequestManager::RemoveDeadProducts() {
    std::lock_guard<std::recursive_mutex> sessionGuard(sessionLock);
    if (clients.IsEmpty()) {
        UpdateIdleStart();
        return true;
    }
    ServiceLog(LogLevel::Debug, kCheckingDeadProducts);
    std::lock_guard<std::recursive_mutex> clientsGuard(clients.mutex);
    std::vector<std::shared_ptr<ConnectedClient>> dead;
    std::vector<std::shared_ptr<ConnectedClient>> kept;
    for (const auto& [sessionId, client] : clients.map) {
        if (!client) {
            continue;
        }
        if (!IsProductRunning(*client)) {
            dead.push_back(client);
        } else if (keptSessions.count(sessionId) != 0) {
            kept.push_back(client);
        }
    }
    for (const auto& client : dead) {
        ServiceLog(LogLevel::Info,
                   FormatLine(kRemovingDeadProduct, client->pid, MakeProductKey(*client)));
        OnClientDisconnected(client);
    }
    for (const auto& client : kept) {
        OnClientDisconnected(client);
    }
    UpdateIdleStart();
    return true;
}

bool RequestManager::HasNothingToDo() const {
    std::lock_guard<std::recursive_mutex> clientsGuard(clients.mutex);
    std::lock_guard<std::recursive_mutex> queueGuard(asyncQueue.mutex);
    return clients.map.empty() && !executing && asyncQueue.vector.empty();
}

void RequestManager::UpdateIdleStart() {
    if (!HasNothingToDo()) {
        idleStart.store(0);
        return;
    }
    const int64_t now = SecondsSince1970();
    const int64_t since = idleStart.load();
    if (since <= 0 || since > now) {
        idleStart.store(now);
    }
}

void RequestManager::AddBinaryToCheck(std::string sessionId, std::string path) {
    if (sessionId.empty() || path.empty()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(binariesToCheck.mutex);
    binariesToCheck.map.try_emplace(std::move(sessionId), std::move(path));
}

std::string RequestManager::TakeBinaryToCheck(std::string sessionId) {
    std::lock_guard<std::recursive_mutex> guard(binariesToCheck.mutex);
    const auto found = binariesToCheck.map.find(sessionId);
    if (found == binariesToCheck.map.end()) {
        return {};
    }
    std::string path = std::move(found->second);
    binariesToCheck.map.erase(found);
    return path;
}

std::string RequestManager::GetProductDescription(const std::string& sessionId,
                                                  const std::string& fallback) {
    const std::shared_ptr<ConnectedClient> client = clients.Get(sessionId, nullptr);
    return client ? MakeProductKey(*client) : fallback;
}

}  // namespace Corvanta::PellixServices
