/*
 * Switches the shared SSO state on and off, which decides whether WebServicesManager::GetInstance
 * returns its instance or null.
 */
#include "CvSSOServices/web_services_ui_manager.h"

#include <mutex>

#include "sso_state.h"

namespace Corvanta::WebServicesUI {

using WebServices::SsoDetail::RecordLocked;
using WebServices::SsoDetail::SsoState;
using WebServices::SsoDetail::State;

bool WebServicesUIManager::Initialize() {
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RecordLocked(state, "WebServicesUIManager::Initialize");
    state.initialized = true;
    return true;
}

bool WebServicesUIManager::IsInitialized() {
    SsoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RecordLocked(state, "WebServicesUIManager::IsInitialized");
    return state.initialized;
}

bool WebServicesUIManager::Uninitialize() {
    SsoState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        RecordLocked(state, "WebServicesUIManager::Uninitialize");
        state.initialized = false;
        // Undelivered events are dropped, so none of them turns up after a later Initialize. The
        // user, observers and configurations stay.
        state.pending.clear();
    }
    // Notified after the lock is released, so a woken thread need not wait for it again.
    state.deliveryDone.notify_all();
    return true;
}

}  // namespace Corvanta::WebServicesUI
