#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

#include "foundation/locked_map.h"
#include "sso/connected_client.h"
#include "sso/request_queue.h"
#include "sso/session_bounds.h"

namespace Corvanta::PellixServices {

// Whether the product's process still runs (its pid and executable name).
bool IsProductRunning(const ConnectedClient& client);

// The products' sessions: the session table and its bounds, the sweep for ended products,
// the executables still to be checked and since when the server has been idle.
// Thread-safe: sessionLock_ is taken before the session table's mutex, and that before the
// mutex of binariesToCheck_ and the request queue's lock.
class ProductSessions {
public:
    // queue tells whether requests keep the server busy.
    explicit ProductSessions(const RequestQueue& queue) : queue_(queue) {}
    ProductSessions(const ProductSessions&) = delete;
    ProductSessions& operator=(const ProductSessions&) = delete;

    // Host UI thread: registers a new session; false (and nothing registered) when "Pid",
    // "ProductName" or "ExecutableFile" is missing, or when the server holds as many sessions
    // as it keeps. A process at its own bound gives up its oldest session for the new one.
    bool HandleHandshake(const Json::Value& body, Json::Value& response);
    // Ends the process's oldest session when it holds as many as it may; false when the
    // server's sessions are at their bound even after a sweep.
    bool MakeRoomForSession(int64_t pid);
    bool OnClientConnected(std::shared_ptr<ConnectedClient> client);
    // Ends the session under sessionLock_; false when it has already ended.
    bool OnGoodbye(std::shared_ptr<ConnectedClient> client);
    bool OnClientDisconnected(std::shared_ptr<ConnectedClient> client);
    bool RemoveDeadProducts();
    // Ends the session of a product found ended, unless it has ended already.
    void RemoveDeadProduct(std::shared_ptr<ConnectedClient> client);

    // Whether the id is in the session table; client receives its session, which a session
    // made by hand may leave null.
    bool Find(const std::string& sessionId, std::shared_ptr<ConnectedClient>& client) const;
    // The session's product key, else the fallback.
    std::string GetProductDescription(const std::string& sessionId, const std::string& fallback) const;

    // Keeps the first path recorded for a session; empty texts are ignored.
    void AddBinaryToCheck(std::string sessionId, std::string path);
    // The recorded path, handed out once; empty when none is left.
    std::string TakeBinaryToCheck(std::string sessionId);

    // True when no product is connected, nothing is queued and nothing is executing.
    bool HasNothingToDo() const;
    void UpdateIdleStart();
    // Seconds since 1970 since the server has been idle; 0 while it is busy.
    int64_t IdleStart() const { return idleStart_.load(); }
    void SetIdleStart(int64_t seconds) { idleStart_.store(seconds); }

    // For tests that make sessions by hand or look at the tables as they are.
    StdUtil::LockedMap<std::string, std::shared_ptr<ConnectedClient>>& Clients() { return clients_; }
    const StdUtil::LockedMap<std::string, std::string>& BinariesToCheck() const { return binariesToCheck_; }

private:
    const RequestQueue& queue_;
    StdUtil::LockedMap<std::string, std::shared_ptr<ConnectedClient>> clients_;
    // Sessions that asked to end while their login was open; every sweep tries them again.
    // Guarded by the mutex of clients_.
    std::set<std::string> keptSessions_;
    // Guarded by the mutex of clients_.
    SessionAges sessionAges_;
    // Guarded by sessionLock_.
    SweepSchedule deadProductSweeps_;
    std::recursive_mutex sessionCounterLock_;
    int16_t sessionCounter_ = 0;
    std::recursive_mutex sessionLock_;
    std::atomic<int64_t> idleStart_{0};
    // Per session id, the executable still to be verified at the session's first HeartBeat.
    StdUtil::LockedMap<std::string, std::string> binariesToCheck_;
};

}  // namespace Corvanta::PellixServices
