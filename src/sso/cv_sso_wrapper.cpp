#include "sso/cv_sso_wrapper.h"

#include <chrono>
#include <cwchar>
#include <string>
#include <utility>

#include "CvSSOServices/web_services_configuration.h"
#include "CvSSOServices/web_services_manager.h"
#include "CvSSOServices/web_services_ui_manager.h"
#include "foundation/settings.h"
#include "foundation/text_utils.h"
#include "platform/win_error.h"
#include "platform/win_process.h"
#include "platform/win_registry.h"
#include "sso/service_log.h"
#include "sso/service_settings.h"

namespace Corvanta::PellixServices {

using PXSDKLog::LogLevel;
using WebServices::WebServicesConfiguration;
using WebServices::WebServicesManager;
using WebServicesUI::WebServicesUIManager;

namespace {

constexpr const wchar_t* kServerAppKey = L"SOFTWARE\\Corvanta\\Corvanta CvSSO";
constexpr const wchar_t* kLocationValue = L"Location";
constexpr int kServerEnvironments = 3;
constexpr std::chrono::milliseconds kDispatchPeriod{200};

constexpr const char* kServerAppFound = "Found CvSSO server app at %1%";
constexpr const char* kServerAppNotFound = "CvSSO server app does not found";
constexpr const char* kWorkerQuit = "Quit signal received for CvSSO Worker Thread";
constexpr const char* kCallbackNotRegistered = "Callback not registered %1%";
constexpr const char* kNoConsumerSettings = "CvSSO configuration not set: %1%";

// The registry value's text; false when the key or the value is missing or does not fit.
bool ReadServerAppLocation(std::wstring& location) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerAppKey, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        // A 32-bit process on 64-bit Windows sees the 32-bit view first.
        BOOL wow64 = FALSE;
        if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) {
            status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerAppKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
        }
    }
    if (status != ERROR_SUCCESS) {
        return false;
    }
    wchar_t buffer[MAX_PATH] = {};
    DWORD size = sizeof(buffer);
    const bool found = RegQueryValueExW(key, kLocationValue, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer),
                                        &size) == ERROR_SUCCESS;
    if (found) {
        location.assign(buffer, ::wcsnlen(buffer, MAX_PATH));
    }
    RegCloseKey(key);
    return found;
}

}  // namespace

CvSSOWrapper::CvSSOWrapper() {
    heartbeat.Start([this] { CheckServerApp(); });
    CheckServerApp();
}

CvSSOWrapper::~CvSSOWrapper() {
    heartbeat.Stop();
    StopWorker();
    if (WebServicesUIManager::IsInitialized()) {
        if (WebServicesManager* manager = WebServicesManager::GetInstance()) {
            manager->RemoveObserver(this);
            WebServicesUIManager::Uninitialize();
        }
    }
}

void CvSSOWrapper::OnLoginChanged() {
    OnEvent(0);
}
void CvSSOWrapper::OnLogout() {
    OnEvent(1);
}
void CvSSOWrapper::OnLoginFailed(int) {
    OnEvent(2);
}
void CvSSOWrapper::OnConnectionChanged(bool) {
    OnEvent(3);
}
void CvSSOWrapper::OnServerChanged(WebServices::Server) {
    OnEvent(4);
}
bool CvSSOWrapper::OnQueryLogout() {
    return true;
}
void CvSSOWrapper::OnTokenRefreshed() {
    OnEvent(6);
}
void CvSSOWrapper::OnProfileChanged() {
    OnEvent(7);
}
void CvSSOWrapper::OnAccountCreated() {
    OnEvent(8);
}
void CvSSOWrapper::OnLoginDialogShown() {
    OnEvent(9);
}
void CvSSOWrapper::OnLoginDialogClosed(bool) {
    OnEvent(10);
}
void CvSSOWrapper::OnOfflineModeChanged(bool) {
    OnEvent(11);
}
void CvSSOWrapper::OnSessionExpired() {
    OnEvent(12);
}
void CvSSOWrapper::OnConfigurationChanged(WebServices::Server) {
    OnEvent(13);
}

void CvSSOWrapper::RegisterCallback(int notification, std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(mapsLock);
    callbacks[notification] = std::move(callback);
}

void CvSSOWrapper::Logout() {
    {
        std::lock_guard<std::mutex> guard(mapsLock);
        suppressedOnce[kLoggedOut] = true;
    }
    if (WebServicesManager* manager = WebServicesManager::GetInstance()) {
        manager->Logout();
    }
}

void CvSSOWrapper::CheckServerApp() {
    std::wstring location;
    if (!ReadServerAppLocation(location)) {
        ServiceLog(LogLevel::Warn, kServerAppNotFound);
        StopWorker();
        return;
    }
    ServiceLog(LogLevel::Info, kServerAppFound, StdUtil::WideToUtf8(location));
    if (!workerRunning.load()) {
        workerRunning.store(true);
        quit.store(false);
        try {
            worker = std::thread(&CvSSOWrapper::WorkerThread, this);
        } catch (...) {
            // No worker runs, so the next probe must try again.
            workerRunning.store(false);
            throw;
        }
    }
}

void CvSSOWrapper::StopWorker() {
    quit.store(true);
    workerWake.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
    // Only now is the worker gone: a caller that sees it stopped sees its last lines too.
    workerRunning.store(false);
}

void CvSSOWrapper::WorkerThread() {
    WebServicesUIManager::Initialize();
    WebServicesManager* manager = WebServicesManager::GetInstance();
    if (manager != nullptr) {
        manager->AddObserver(this);
    }
    WebServicesConfiguration configuration;
    LegacySsoSettings settings;
    bool configured = true;
    try {
        settings = LoadLegacySsoSettings();
    } catch (const StdUtil::SettingsError& error) {
        // Without its keys the older product cannot reach its web service, but its sign-outs
        // can still be followed.
        ServiceLog(LogLevel::Error, kNoConsumerSettings, error.what());
        configured = false;
    }
    for (int server = 0; configured && manager != nullptr && server < kServerEnvironments; ++server) {
        configuration.SetServer(static_cast<WebServices::Server>(server));
        configuration.SetConsumerKey(StdUtil::Utf8ToWide(settings.consumerKeys[server]).c_str());
        configuration.SetConsumerSecret(StdUtil::Utf8ToWide(settings.consumerSecrets[server]).c_str());
        configuration.SetOAuth2ConsumerKey(L"");
        configuration.SetOAuth2ConsumerSecret(L"");
        manager->SetConfiguration(configuration);
    }
    if (manager != nullptr) {
        manager->RestoreLogin();
    }
    loginRestored();

    std::unique_lock<std::mutex> lock(workerLock);
    while (!quit.load()) {
        if (workerWake.wait_for(lock, kDispatchPeriod, [this] { return quit.load(); })) {
            break;
        }
        if (manager != nullptr) {
            manager->DispatchEvent();
        }
    }
    ServiceLog(LogLevel::Info, kWorkerQuit);
}

void CvSSOWrapper::OnEvent(int notification) {
    bool suppressed = false;
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(mapsLock);
        if (const auto found = suppressedOnce.find(notification); found != suppressedOnce.end()) {
            suppressed = found->second;
            suppressedOnce.erase(found);
        }
        if (const auto found = callbacks.find(notification); found != callbacks.end()) {
            callback = found->second;
        }
    }
    if (suppressed) {
        return;
    }
    if (callback) {
        callback();
    } else {
        ServiceLog(LogLevel::Info, kCallbackNotRegistered, notification);
    }
}

}  // namespace Corvanta::PellixServices
