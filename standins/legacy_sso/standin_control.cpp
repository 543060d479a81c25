#include "CvSSOServices/standin_control.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "sso_state.h"

namespace Corvanta::WebServices::CvSSOControl {

using namespace SsoDetail;

namespace {

template <typename Change>
void Locked(Change change) {
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    change(state);
}

}  // namespace

void Reset() {
    Locked([](SsoState& state) {
        state.user.reset();
        state.pending.clear();
        state.configurations.clear();
        state.calls.clear();
    });
    State().deliveryDone.notify_all();
}

void SignIn(const std::wstring& userId, bool notify) {
    Locked([&](SsoState& state) {
        state.user = userId;
        if (notify) {
            state.pending.push_back(kLoginChanged);
        }
    });
}

void SignOut(bool notify) {
    Locked([&](SsoState& state) {
        state.user.reset();
        if (notify) {
            state.pending.push_back(kLoggedOut);
        }
    });
}

std::optional<std::wstring> SignedInUser() {
    std::optional<std::wstring> user;
    Locked([&](SsoState& state) { user = state.user; });
    return user;
}

bool QueueNotification(int number) {
    if (number < 0 || number >= kNotificationCount) {
        return false;
    }
    Locked([&](SsoState& state) { state.pending.push_back(number); });
    return true;
}

std::vector<int> PendingNotifications() {
    std::vector<int> pending;
    Locked([&](SsoState& state) { pending.assign(state.pending.begin(), state.pending.end()); });
    return pending;
}

bool WaitUntilDispatched(std::chrono::milliseconds limit) {
    SsoState& state = State();
    std::unique_lock<std::mutex> guard(state.lock);
    // DispatchEvent does not signal when it merely takes the queue, so look again now and then.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(state.pending.empty() && state.dispatching == 0)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        state.deliveryDone.wait_for(guard, std::chrono::milliseconds(10));
    }
    return true;
}

std::size_t ObserverCount() {
    std::size_t count = 0;
    Locked([&](SsoState& state) { count = state.observers.size(); });
    return count;
}

void InstallServerApp(const std::string& location) {
    std::filesystem::create_directories(ServerAppKeyPath());
    std::ofstream out(ServerAppValuePath(), std::ios::binary | std::ios::trunc);
    out << location;
    if (!out) {
        throw std::runtime_error("cannot write " + ServerAppValuePath());
    }
}

void RemoveServerAppLocation() {
    std::error_code ignored;
    std::filesystem::remove(ServerAppValuePath(), ignored);
}

void UninstallServerApp() {
    std::error_code ignored;
    std::filesystem::remove_all(ServerAppKeyPath(), ignored);
}

bool IsServerAppInstalled() {
    std::error_code ignored;
    return std::filesystem::is_regular_file(ServerAppValuePath(), ignored);
}

std::vector<RecordedCall> Calls() {
    std::vector<RecordedCall> calls;
    Locked([&](SsoState& state) { calls.assign(state.calls.begin(), state.calls.end()); });
    return calls;
}

std::vector<RecordedCall> CallsOf(const std::string& operation) {
    std::vector<RecordedCall> calls;
    Locked([&](SsoState& state) {
        for (const auto& call : state.calls) {
            if (call.operation == operation) {
                calls.push_back(call);
            }
        }
    });
    return calls;
}

void ClearCalls() {
    Locked([](SsoState& state) { state.calls.clear(); });
}

}  // namespace Corvanta::WebServices::CvSSOControl
