#include "PxServicesCore/px_services_mgr.h"

#include <algorithm>

#include "PxServicesCore/px_services_router.h"
#include "core_state.h"
#include "router_instance.h"

namespace Corvanta::PellixServices {

using namespace CoreDetail;

PxServicesMgr* PxServicesMgr::GetInstance() {
    // The manager exists even while the router is withheld.
    return &RouterInstance::Get();
}

bool PxServicesMgr::IsInitialized() {
    Record("PxServicesMgr::IsInitialized", {});
    CoreState& state = State();
    bool initialized;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        initialized = state.initialized;
    }
    return AnswerBool(AnswerFor("PxServicesMgr::IsInitialized"), initialized);
}

PxErrorCode PxServicesMgr::AddObserver(IObserver* observer) {
    Record("PxServicesMgr::AddObserver", {});
    const auto answer = AnswerFor("PxServicesMgr::AddObserver");
    if (observer == nullptr) {
        return AnswerStatus(answer, PxGeneralFailure);
    }
    CoreState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (std::find(state.observers.begin(), state.observers.end(), observer) == state.observers.end()) {
        state.observers.push_back(observer);
    }
    return AnswerStatus(answer, PxSuccess);
}

PxErrorCode PxServicesMgr::RemoveObserver(IObserver* observer) {
    Record("PxServicesMgr::RemoveObserver", {});
    const auto answer = AnswerFor("PxServicesMgr::RemoveObserver");
    CoreState& state = State();
    std::unique_lock<std::mutex> guard(state.lock);
    auto found = std::find(state.observers.begin(), state.observers.end(), observer);
    if (found == state.observers.end()) {
        return AnswerStatus(answer, PxGeneralFailure);
    }
    state.observers.erase(found);
    // A delivery running on this very thread (the observer removing itself) is not waited for.
    const auto self = std::this_thread::get_id();
    state.deliveryDone.wait(guard, [&] {
        return std::none_of(state.delivering.begin(), state.delivering.end(),
                            [&](const auto& entry) { return entry.first == observer && entry.second != self; });
    });
    return AnswerStatus(answer, PxSuccess);
}

Server PxServicesMgr::GetServer() {
    Record("PxServicesMgr::GetServer", {});
    CoreState& state = State();
    int server;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        server = state.server;
    }
    return static_cast<Server>(AnswerInt(AnswerFor("PxServicesMgr::GetServer"), server));
}

std::uint64_t PxServicesMgr::GetLoginExpiryDate() {
    Record("PxServicesMgr::GetLoginExpiryDate", {});
    CoreState& state = State();
    std::uint64_t expiry = 0;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.user) {
            expiry = state.user->loginExpiryDate;
        }
    }
    return AnswerUInt(AnswerFor("PxServicesMgr::GetLoginExpiryDate"), expiry);
}

bool PxServicesMgr::IsLoginExpired() {
    Record("PxServicesMgr::IsLoginExpired", {});
    CoreState& state = State();
    bool expired = false;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        expired = state.user && !LoginValid(*state.user);
    }
    return AnswerBool(AnswerFor("PxServicesMgr::IsLoginExpired"), expired);
}

}  // namespace Corvanta::PellixServices
