#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace Corvanta::PellixServices {

// The order in which each process's sessions began, so that a process at its bound gives up
// its oldest session for a new one. Not locked: guarded by the mutex of the session map it
// follows.
class SessionAges {
public:
    // Sessions one process may hold, and sessions in all.
    static constexpr size_t kPerProcess = 32;
    static constexpr size_t kInAll = 1024;

    void Add(int64_t pid, const std::string& sessionId) { byProcess_[pid].push_back(sessionId); }

    void Remove(int64_t pid, const std::string& sessionId) {
        const auto found = byProcess_.find(pid);
        if (found == byProcess_.end()) {
            return;
        }
        auto& sessions = found->second;
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (*it == sessionId) {
                sessions.erase(it);
                break;
            }
        }
        if (sessions.empty()) {
            byProcess_.erase(found);
        }
    }

    // The process's oldest session when it holds as many as it may, else empty.
    std::string OldestAtBound(int64_t pid) const {
        const auto found = byProcess_.find(pid);
        return found == byProcess_.end() || found->second.size() < kPerProcess ? std::string() : found->second.front();
    }

private:
    std::map<int64_t, std::deque<std::string>> byProcess_;
};

// Spaces the sweeps for ended products: a Handshake sweeps only when the last sweep is a
// period old. Not locked: used under the session lock of ProductSessions.
class SweepSchedule {
public:
    static constexpr std::chrono::seconds kPeriod{1};

    // True, and counted as a sweep from now, when the last one is a period old.
    bool Due() {
        const auto now = std::chrono::steady_clock::now();
        if (swept_ && now - last_ < kPeriod) {
            return false;
        }
        swept_ = true;
        last_ = now;
        return true;
    }

private:
    bool swept_ = false;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace Corvanta::PellixServices
