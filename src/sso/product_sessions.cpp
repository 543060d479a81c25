#include "sso/product_sessions.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "PxServicesCore/internal_handler.h"
#include "PxServicesCore/px_types.h"
#include "foundation/process_utils.h"
#include "foundation/text_utils.h"
#include "sso/lenient_json.h"
#include "sso/product_key.h"
#include "sso/request_names.h"
#include "sso/service_log.h"
#include "sso/session_id.h"
#include "sso/usage_analytics.h"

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
constexpr const char* kDisconnectedDuringLogin = "Client %1% is disconnected but it is Login in progress.";
constexpr const char* kClientDisconnected = "Client disconnected: %1%. %2% client(s) connected currently.";
constexpr const char* kSessionReplaced =
    "Process %1% holds %2% sessions, the most one process may hold: its oldest, %3%, ends";
constexpr const char* kTooManySessions = "Handshake refused: %1% sessions are open, the most the server keeps";

constexpr const char* kPidKey = "Pid";
constexpr const char* kSupportBothKey = "SupportBothLocalAndAdmin";
constexpr const char* kSessionIdKey = "SessionId";
constexpr const char* kServerVersionKey = "ServerVersion";
constexpr const char* kServerVersion = "1.16.5.1";

constexpr int16_t kLastSessionCounter = 255;

int64_t SecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool IsProductRunning(const ConnectedClient& client) {
    if (client.process) {
        return client.process->State() != StdUtil::ProcessState::Ended;
    }
    return StdUtil::IsProcessRunning(static_cast<uint32_t>(client.pid), client.executableFile);
}

bool ProductSessions::HandleHandshake(const Json::Value& body, Json::Value& response) {
    std::lock_guard<std::recursive_mutex> sessionGuard(sessionLock_);
    // Every sweep looks at every session's process: a flood of Handshakes must not run one each.
    if (deadProductSweeps_.Due()) {
        RemoveDeadProducts();
    }

    auto client = std::make_shared<ConnectedClient>();
    client->pid = LenientInt64(LenientMember(body, kPidKey));
    client->productName = LenientText(LenientMember(body, kProductNameKey));
    client->executableFile = LenientText(LenientMember(body, kExecutableFileKey));
    client->pluginVersion = LenientText(LenientMember(body, kPluginVersionKey));
    client->supportBothLocalAndAdmin = LenientBool(LenientMember(body, kSupportBothKey));

    ServiceLog(LogLevel::Info, kHandshakeReceived, client->productName, ExecutableStem(client->executableFile),
               client->pid, client->executableFile);
    if (client->pid == 0 || client->productName.empty() || client->executableFile.empty()) {
        ServiceLog(LogLevel::Error, kHandshakeFailed);
        return false;
    }
    if (!MakeRoomForSession(client->pid)) {
        return false;
    }
    client->process = std::make_shared<const StdUtil::ProcessWatch>(static_cast<uint32_t>(client->pid),
                                                                    Utf8ToWide(client->executableFile));

    int64_t id = 0;
    {
        std::lock_guard<std::recursive_mutex> counterGuard(sessionCounterLock_);
        if (sessionCounter_ >= kLastSessionCounter) {
            sessionCounter_ = 0;
        }
        ++sessionCounter_;
        id = ComposeSessionId(SessionIdRandomBits(), sessionCounter_);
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

    ServiceLog(LogLevel::Info, kSessionAssigned, MakeProductKey(*client));
    OnClientConnected(client);
    return true;
}

bool ProductSessions::MakeRoomForSession(int64_t pid) {
    std::lock_guard<std::recursive_mutex> sessionGuard(sessionLock_);
    std::shared_ptr<ConnectedClient> oldest;
    {
        std::lock_guard<std::recursive_mutex> clientsGuard(clients_.mutex);
        const std::string oldestId = sessionAges_.OldestAtBound(pid);
        if (!oldestId.empty()) {
            oldest = clients_.Get(oldestId, nullptr);
        }
    }
    if (oldest) {
        ServiceLog(LogLevel::Warn, kSessionReplaced, pid, SessionAges::kPerProcess, MakeProductKey(*oldest));
        OnClientDisconnected(oldest);
    }
    const auto open = [this] {
        std::lock_guard<std::recursive_mutex> clientsGuard(clients_.mutex);
        return clients_.map.size();
    };
    if (open() >= SessionAges::kInAll) {
        // Ended products may have left room; the sessions of live ones are kept.
        RemoveDeadProducts();
        if (open() >= SessionAges::kInAll) {
            ServiceLog(LogLevel::Warn, kTooManySessions, open());
            return false;
        }
    }
    return true;
}

bool ProductSessions::OnClientConnected(std::shared_ptr<ConnectedClient> client) {
    if (!client) {
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> clientsGuard(clients_.mutex);
        if (clients_.map.count(client->sessionId) == 0) {
            sessionAges_.Add(client->pid, client->sessionId);
        }
        clients_.map[client->sessionId] = client;
    }
    if (!InternalHandler::AddProduct(Utf8ToWide(client->identitySessionId), client->pid,
                                     Utf8ToWide(client->executableFile), Utf8ToWide(client->productName))) {
        return true;
    }
    std::lock_guard<std::recursive_mutex> clientsGuard(clients_.mutex);
    ServiceLog(LogLevel::Info, kClientConnected, MakeProductKey(*client), clients_.map.size());
    if (!client->executableFile.empty()) {
        TrackProductEvent(clients_.map, *client, true);
    }
    return true;
}

bool ProductSessions::OnGoodbye(std::shared_ptr<ConnectedClient> client) {
    if (!client) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> sessionGuard(sessionLock_);
    // The Goodbye's handler thread and the UI thread may both try to end the session; the
    // second finds it gone and must not end it again.
    if (clients_.Get(client->sessionId, nullptr) != client) {
        return false;
    }
    ServiceLog(LogLevel::Info, kGoodbyeReceived, MakeProductKey(*client));
    OnClientDisconnected(client);
    return true;
}

bool ProductSessions::OnClientDisconnected(std::shared_ptr<ConnectedClient> client) {
    if (!client) {
        return false;
    }
    const std::wstring session = Utf8ToWide(client->identitySessionId);
    if (InternalHandler::GetProductState(session) == PxServicesConsts::ProductStateLoginInProgress) {
        ServiceLog(LogLevel::Info, kDisconnectedDuringLogin, MakeProductKey(*client));
        std::lock_guard<std::recursive_mutex> clientsGuard(clients_.mutex);
        // A product whose process lives on is never found dead: the sweeps retry it instead.
        if (clients_.map.count(client->sessionId) != 0) {
            keptSessions_.insert(client->sessionId);
        }
        return true;
    }
    std::lock_guard<std::recursive_mutex> clientsGuard(clients_.mutex);
    if (clients_.map.erase(client->sessionId) != 0) {
        sessionAges_.Remove(client->pid, client->sessionId);
    }
    keptSessions_.erase(client->sessionId);
    {
        std::lock_guard<std::recursive_mutex> binariesGuard(binariesToCheck_.mutex);
        binariesToCheck_.map.erase(client->sessionId);
    }
    if (InternalHandler::RemoveProduct(session)) {
        ServiceLog(LogLevel::Info, kClientDisconnected, MakeProductKey(*client), clients_.map.size());
        if (!client->executableFile.empty()) {
            TrackProductEvent(clients_.map, *client, false);
        }
    }
    return true;
}

bool ProductSessions::RemoveDeadProducts() {
    std::lock_guard<std::recursive_mutex> sessionGuard(sessionLock_);
    if (clients_.IsEmpty()) {
        UpdateIdleStart();
        return true;
    }
    ServiceLog(LogLevel::Debug, kCheckingDeadProducts);
    std::vector<std::shared_ptr<ConnectedClient>> sessions;
    std::set<std::string> kept;
    {
        std::lock_guard<std::recursive_mutex> clientsGuard(clients_.mutex);
        sessions.reserve(clients_.map.size());
        for (const auto& entry : clients_.map) {
            if (entry.second) {
                sessions.push_back(entry.second);
            }
        }
        kept = keptSessions_;
    }
    // The processes are looked at without the lock that every request's session lookup takes;
    // only sessionLock_, held throughout, keeps sessions from being made or ended meanwhile.
    std::vector<std::shared_ptr<ConnectedClient>> dead;
    std::vector<std::shared_ptr<ConnectedClient>> retried;
    for (const auto& client : sessions) {
        if (!IsProductRunning(*client)) {
            dead.push_back(client);
        } else if (kept.count(client->sessionId) != 0) {
            retried.push_back(client);
        }
    }
    for (const auto& client : dead) {
        RemoveDeadProduct(client);
    }
    for (const auto& client : retried) {
        OnClientDisconnected(client);
    }
    UpdateIdleStart();
    return true;
}

void ProductSessions::RemoveDeadProduct(std::shared_ptr<ConnectedClient> client) {
    std::lock_guard<std::recursive_mutex> sessionGuard(sessionLock_);
    // Another thread may have ended it first.
    if (clients_.Get(client->sessionId, nullptr) != client) {
        return;
    }
    ServiceLog(LogLevel::Info, kRemovingDeadProduct, client->pid, MakeProductKey(*client));
    OnClientDisconnected(client);
    UpdateIdleStart();
}

bool ProductSessions::HasNothingToDo() const {
    std::lock_guard<std::recursive_mutex> clientsGuard(clients_.mutex);
    return clients_.map.empty() && queue_.IsIdle();
}

void ProductSessions::UpdateIdleStart() {
    if (!HasNothingToDo()) {
        idleStart_.store(0);
        return;
    }
    const int64_t now = SecondsSince1970();
    const int64_t since = idleStart_.load();
    if (since <= 0 || since > now) {
        idleStart_.store(now);
    }
}

void ProductSessions::AddBinaryToCheck(std::string sessionId, std::string path) {
    if (sessionId.empty() || path.empty()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(binariesToCheck_.mutex);
    binariesToCheck_.map.try_emplace(std::move(sessionId), std::move(path));
}

std::string ProductSessions::TakeBinaryToCheck(std::string sessionId) {
    std::lock_guard<std::recursive_mutex> guard(binariesToCheck_.mutex);
    const auto found = binariesToCheck_.map.find(sessionId);
    if (found == binariesToCheck_.map.end()) {
        return {};
    }
    std::string path = std::move(found->second);
    binariesToCheck_.map.erase(found);
    return path;
}

bool ProductSessions::Find(const std::string& sessionId, std::shared_ptr<ConnectedClient>& client) const {
    std::lock_guard<std::recursive_mutex> clientsGuard(clients_.mutex);
    const auto found = clients_.map.find(sessionId);
    if (found == clients_.map.end()) {
        return false;
    }
    client = found->second;
    return true;
}

std::string ProductSessions::GetProductDescription(const std::string& sessionId, const std::string& fallback) const {
    const std::shared_ptr<ConnectedClient> client = clients_.Get(sessionId, nullptr);
    return client ? MakeProductKey(*client) : fallback;
}

}  // namespace Corvanta::PellixServices
