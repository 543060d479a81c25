#include "sso/legacy_sso_sync.h"

#include <cwchar>
#include <string>

#include "CvSSOServices/web_services_manager.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_services_router.h"
#include "PxServicesCore/px_types.h"
#include "foundation/settings.h"
#include "foundation/text_utils.h"
#include "sso/service_log.h"
#include "sso/service_settings.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;
using WebServices::WebServicesManager;

namespace {

constexpr int kLegacyUserIdCapacity = 256;

constexpr const char* kLegacyLogoutFailed = "Failed to logout from PXSDK while CvSSO logout with the same user.";
constexpr const char* kNoServerSession = "Cannot follow the CvSSO session: %1%";

// The service's own session towards the identity core; false (and logged) when the settings
// cannot be read, since the bridge's threads must not end on a damaged settings file.
bool ServerSession(std::wstring& session) {
    try {
        session = StdUtil::Utf8ToWide(LoadServiceSettings().serverSessionId);
        return true;
    } catch (const StdUtil::SettingsError& error) {
        ServiceLog(LogLevel::Error, kNoServerSession, error.what());
        return false;
    }
}

}  // namespace

void OnLegacyLogin(const CvSSOWrapper& legacyBridge) {
    WebServicesManager* manager = WebServicesManager::GetInstance();
    if (manager == nullptr || !manager->IsLoggedIn()) {
        return;
    }
    OnLegacyUserChanged(legacyBridge);
}

void OnLegacyUserChanged(const CvSSOWrapper& legacyBridge) {
    PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
    if (router == nullptr || !router->IsLoggedIn(L"")) {
        return;
    }
    UserInformation user;
    if (router->GetUserInfo(L"", &user) != PxSuccess) {
        return;
    }
    std::wstring session;
    if (user.userId != GetLegacyUserId(legacyBridge) && ServerSession(session)) {
        router->Logout(session, pxsdk_logout_legacy_sso);
    }
}

void OnLegacyLogout() {
    PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
    if (router == nullptr || !router->IsLoggedIn(L"")) {
        return;
    }
    std::wstring session;
    if (ServerSession(session) && router->Logout(session, pxsdk_logout_legacy_sso) != PxSuccess) {
        ServiceLog(LogLevel::Error, kLegacyLogoutFailed);
    }
}

std::wstring GetLegacyUserId(const CvSSOWrapper& legacyBridge) {
    if (!legacyBridge.WorkerRunning()) {
        return {};
    }
    WebServicesManager* manager = WebServicesManager::GetInstance();
    if (manager == nullptr) {
        return {};
    }
    wchar_t buffer[kLegacyUserIdCapacity] = {};
    if (manager->GetUserId(buffer, kLegacyUserIdCapacity) <= 0) {
        return {};
    }
    return std::wstring(buffer, ::wcsnlen(buffer, kLegacyUserIdCapacity));
}

}  // namespace Corvanta::PellixServices
