#include <chrono>
#include <vector>

#include "PxServicesCore/internal_handler.h"
#include "PxServicesCore/px_types.h"
#include "foundation/process_utils.h"
#include "foundation/text_utils.h"
#include "sso/product_key.h"
#include "sso/request_manager.h"
#include "sso/service_log.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;

namespace {

constexpr const char* kCheckingDeadProducts = "Checking for dead products";
constexpr const char* kRemovingDeadProduct = "Removing dead product: %1% %2%";
constexpr const char* kDisconnectedDuringLogin =
    "Client %1% is disconnected but it is Login in progress.";
constexpr const char* kClientDisconnected =
    "Client disconnected: %1%. %2% client(s) connected currently.";

int64_t SecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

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

bool RequestManager::RemoveDeadProducts() {
    std::lock_guard<std::recursive_mutex> sessionGuard(sessionLock);
    if (clients.IsEmpty()) {
        UpdateIdleStart();
        return true;
    }
    ServiceLog(LogLevel::Debug, kCheckingDeadProducts);
    std::lock_guard<std::recursive_mutex> clientsGuard(clients.mutex);
    std::vector<std::shared_ptr<ConnectedClient>> dead;
    for (const auto& [sessionId, client] : clients.map) {
        if (client && !StdUtil::IsProcessRunning(static_cast<uint32_t>(client->pid), client->executableFile)) {
            dead.push_back(client);
        }
    }
    for (const auto& client : dead) {
        ServiceLog(LogLevel::Info, FormatLine(kRemovingDeadProduct, client->pid, MakeProductKey(*client)));
        OnClientDisconnected(client);
    }
    UpdateIdleStart();
    return true;
}

bool RequestManager::OnClientDisconnected(std::shared_ptr<ConnectedClient> client) {
    if (!client) {
        return false;
    }
    const std::wstring session = StdUtil::Utf8ToWide(client->identitySessionId);
    if (InternalHandler::GetProductState(session) == PxServicesConsts::ProductStateLoginInProgress) {
        ServiceLog(LogLevel::Info, FormatLine(kDisconnectedDuringLogin, MakeProductKey(*client)));
        return true;
    }
    std::lock_guard<std::recursive_mutex> clientsGuard(clients.mutex);
    clients.map.erase(client->sessionId);
    if (InternalHandler::RemoveProduct(session)) {
        ServiceLog(LogLevel::Info,
                   FormatLine(kClientDisconnected, MakeProductKey(*client), clients.map.size()));
    }
    return true;
}

}  // namespace Corvanta::PellixServices
