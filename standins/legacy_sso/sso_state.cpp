#include "sso_state.h"

#include <cstdlib>

namespace Corvanta::WebServices::SsoDetail {

namespace {

constexpr const char* kRegistryRootVariable = "PX_REGISTRY_ROOT";
constexpr const char* kRegistryRootDefault = "/etc/corvanta/registry";
constexpr const char* kServerAppKey = "/SOFTWARE/Corvanta/Corvanta CvSSO";
constexpr const char* kServerAppValue = "/Location";

}  // namespace

SsoState& State() {
    static SsoState state;
    return state;
}

void RecordLocked(SsoState& state, const std::string& operation, std::vector<std::wstring> arguments) {
    state.calls.push_back({operation, std::move(arguments)});
    while (state.calls.size() > state.callLimit) {
        state.calls.pop_front();
    }
}

void Deliver(IWebServicesObserver* observer, int number) {
    auto* second = dynamic_cast<IWebServicesObserver2*>(observer);
    auto* third = dynamic_cast<IWebServicesObserver3*>(observer);
    switch (number) {
        case 0:
            observer->OnLoginChanged();
            break;
        case 1:
            observer->OnLogout();
            break;
        case 2:
            observer->OnLoginFailed(0);
            break;
        case 3:
            observer->OnConnectionChanged(true);
            break;
        case 4:
            observer->OnServerChanged(ServerProduction);
            break;
        case 5:
            if (second) second->OnQueryLogout();
            break;
        case 6:
            if (second) second->OnTokenRefreshed();
            break;
        case 7:
            if (second) second->OnProfileChanged();
            break;
        case 8:
            if (third) third->OnAccountCreated();
            break;
        case 9:
            if (third) third->OnLoginDialogShown();
            break;
        case 10:
            if (third) third->OnLoginDialogClosed(true);
            break;
        case 11:
            if (third) third->OnOfflineModeChanged(false);
            break;
        case 12:
            if (third) third->OnSessionExpired();
            break;
        case 13:
            if (third) third->OnConfigurationChanged(ServerProduction);
            break;
        default:
            break;
    }
}

std::string ServerAppKeyPath() {
    const char* root = std::getenv(kRegistryRootVariable);
    return std::string((root != nullptr && *root != '\0') ? root : kRegistryRootDefault) + kServerAppKey;
}

std::string ServerAppValuePath() {
    return ServerAppKeyPath() + kServerAppValue;
}

}  // namespace Corvanta::WebServices::SsoDetail
