#pragma once

// The in-memory state of the single-sign-on services library. One mutex guards all of it;
// observers are always called with it released.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CvSSOServices/standin_control.h"
#include "CvSSOServices/web_services_configuration.h"
#include "CvSSOServices/web_services_observer.h"

namespace Corvanta::WebServices::SsoDetail {

inline constexpr int kNotificationCount = 14;
inline constexpr int kLoginChanged = 0;
inline constexpr int kLoggedOut = 1;

struct SsoState {
    std::mutex lock;

    bool initialized = false;
    std::optional<std::wstring> user;
    std::deque<int> pending;
    std::map<Server, WebServicesConfiguration> configurations;

    std::vector<IWebServicesObserver*> observers;
    // Observers being called, with the delivering thread, and the number of DispatchEvent
    // calls still delivering.
    std::multiset<std::pair<IWebServicesObserver*, std::thread::id>> delivering;
    int dispatching = 0;
    std::condition_variable deliveryDone;

    std::size_t callLimit = 10000;
    std::deque<CvSSOControl::RecordedCall> calls;
};

SsoState& State();

// Caller holds the lock.
void RecordLocked(SsoState& state, const std::string& operation, std::vector<std::wstring> arguments = {});

// Delivers one notification to an observer; numbers the observer's interface lacks are skipped.
void Deliver(IWebServicesObserver* observer, int number);

// The file of the registry value that marks the server application as installed, and its key.
std::string ServerAppKeyPath();
std::string ServerAppValuePath();

}  // namespace Corvanta::WebServices::SsoDetail
