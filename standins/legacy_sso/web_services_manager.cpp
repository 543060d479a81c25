/*
 * Keeps login, observers, configurations and queued events in one shared SsoState, guarded by its
 * lock. Logout only queues an event number; observers hear of it when some thread calls
 * DispatchEvent, which delivers on that same thread. Delivery runs with the lock released, so an
 * observer may call back into the manager. The delivering entries and the deliveryDone condition
 * let RemoveObserver wait for deliveries on other threads.
 */
#include "CvSSOServices/web_services_manager.h"

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "sso_state.h"

namespace Corvanta::WebServices {

using namespace SsoDetail;

namespace {

// The configuration's Server as the text recorded for it.
std::wstring ServerText(Server server) {
    return std::to_wstring(static_cast<int>(server));
}

}  // namespace

// Gives null while state.initialized is false; WebServicesUIManager sets and clears that flag. The
// instance is static, so a pointer handed out earlier still points to it after Uninitialize.
WebServicesManager* WebServicesManager::GetInstance() {
    static WebServicesManager instance;
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.initialized ? &instance : nullptr;
}

void WebServicesManager::AddObserver(IWebServicesObserver* observer) {
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RecordLocked(state, "WebServicesManager::AddObserver");
    // Null and repeated observers are ignored, though the call is recorded; a duplicate entry
    // would hear each event twice.
    if (observer != nullptr &&
        std::find(state.observers.begin(), state.observers.end(), observer) == state.observers.end()) {
        state.observers.push_back(observer);
    }
}

// Takes the observer off the list first, so that no new delivery to it starts, then waits for
// those already running. On return no other thread is still inside a delivery to it.
void WebServicesManager::RemoveObserver(IWebServicesObserver* observer) {
    SsoState& state = State();
    std::unique_lock<std::mutex> guard(state.lock);
    RecordLocked(state, "WebServicesManager::RemoveObserver");
    state.observers.erase(std::remove(state.observers.begin(), state.observers.end(), observer), state.observers.end());
    // A thread removing the observer it is delivering to must not wait for itself.
    const auto elsewhere = [&] {
        for (const auto& [delivered, thread] : state.delivering) {
            if (delivered == observer && thread != std::this_thread::get_id()) {
                return true;
            }
        }
        return false;
    };
    // The wait gives up the lock while sleeping, which the delivering thread needs to erase its
    // entry. A wake-up may concern another observer, hence the repeated test.
    state.deliveryDone.wait(guard, [&] { return !elsewhere(); });
}

bool WebServicesManager::SetConfiguration(const WebServicesConfiguration& configuration) {
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RecordLocked(
        state, "WebServicesManager::SetConfiguration",
        {ServerText(configuration.GetServer()), configuration.GetConsumerKey(), configuration.GetConsumerSecret(),
         configuration.GetOAuth2ConsumerKey(), configuration.GetOAuth2ConsumerSecret()});
    // One configuration is kept per server: a second one for the same server replaces the first.
    state.configurations.insert_or_assign(configuration.GetServer(), configuration);
    return true;
}

bool WebServicesManager::RestoreLogin() {
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RecordLocked(state, "WebServicesManager::RestoreLogin");
    return state.user.has_value();
}

// Delivers the events queued at the time of the call; one that an observer queues meanwhile, say
// through Logout, waits for the next call. With an empty queue it returns false and records
// nothing.
bool WebServicesManager::DispatchEvent() {
    SsoState& state = State();
    std::vector<int> numbers;
    std::vector<IWebServicesObserver*> observers;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.pending.empty()) {
            return false;
        }
        // Copying and clearing under one lock keeps two dispatching threads from delivering the
        // same event twice.
        numbers.assign(state.pending.begin(), state.pending.end());
        state.pending.clear();
        std::vector<std::wstring> delivered;
        for (int number : numbers) {
            delivered.push_back(std::to_wstring(number));
        }
        RecordLocked(state, "WebServicesManager::DispatchEvent", std::move(delivered));
        // Counted before the lock is released, so nobody holding the lock sees the queue emptied
        // but this round uncounted.
        ++state.dispatching;
    }
    for (int number : numbers) {
        {
            std::lock_guard<std::mutex> guard(state.lock);
            // A fresh copy for each event: an observer added during the first event hears the
            // second, and changes to the list cannot upset the loop below.
            observers = state.observers;
        }
        for (IWebServicesObserver* observer : observers) {
            {
                std::lock_guard<std::mutex> guard(state.lock);
                // Removed by an earlier observer of this round: it hears no more.
                if (std::find(state.observers.begin(), state.observers.end(), observer) == state.observers.end()) {
                    continue;
                }
                // Entered under the same lock as the check above; in a gap between them
                // RemoveObserver could return just before the delivery began.
                state.delivering.emplace(observer, std::this_thread::get_id());
            }
            Deliver(observer, number);
            {
                std::lock_guard<std::mutex> guard(state.lock);
                state.delivering.erase(state.delivering.find({observer, std::this_thread::get_id()}));
            }
            state.deliveryDone.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        --state.dispatching;
    }
    state.deliveryDone.notify_all();
    return true;
}

bool WebServicesManager::IsLoggedIn() const {
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RecordLocked(state, "WebServicesManager::IsLoggedIn");
    return state.user.has_value();
}

int WebServicesManager::GetUserId(wchar_t* buffer, int capacity) const {
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RecordLocked(state, "WebServicesManager::GetUserId", {std::to_wstring(capacity)});
    if (!state.user) {
        return 0;
    }
    const std::wstring& id = *state.user;
    // The terminator needs room too: an id of 5 characters fits a capacity of 6, while 5 gives -1
    // and leaves the buffer untouched. Testing for a capacity of 0 or less first keeps a negative
    // value out of the cast.
    if (buffer == nullptr || capacity <= 0 || id.size() >= static_cast<size_t>(capacity)) {
        return -1;
    }
    std::wmemcpy(buffer, id.c_str(), id.size() + 1);
    return static_cast<int>(id.size());
}

bool WebServicesManager::Logout() {
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RecordLocked(state, "WebServicesManager::Logout");
    // A second Logout in a row finds no user, returns false and queues no further event.
    if (!state.user) {
        return false;
    }
    state.user.reset();
    state.pending.push_back(kLoggedOut);
    return true;
}

}  // namespace Corvanta::WebServices
