#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CvSSOServices/standin_control.h"
#include "CvSSOServices/web_services_manager.h"
#include "CvSSOServices/web_services_ui_manager.h"
#include "support/test_environment.h"

namespace {

using namespace Corvanta::WebServices;
using namespace std::chrono_literals;
using Corvanta::WebServicesUI::WebServicesUIManager;
namespace Control = CvSSOControl;

// Records the numbers of the notifications it hears.
template <typename Interface>
class Recorder : public Interface {
public:
    void OnLoginChanged() override { heard.push_back(0); }
    void OnLogout() override { heard.push_back(1); }
    void OnLoginFailed(int) override { heard.push_back(2); }
    void OnConnectionChanged(bool) override { heard.push_back(3); }
    void OnServerChanged(Server) override { heard.push_back(4); }
    std::vector<int> heard;
};

using FirstObserver = Recorder<IWebServicesObserver>;

class LatestObserver : public Recorder<IWebServicesObserver3> {
public:
    bool OnQueryLogout() override {
        heard.push_back(5);
        return true;
    }
    void OnTokenRefreshed() override { heard.push_back(6); }
    void OnProfileChanged() override { heard.push_back(7); }
    void OnAccountCreated() override { heard.push_back(8); }
    void OnLoginDialogShown() override { heard.push_back(9); }
    void OnLoginDialogClosed(bool) override { heard.push_back(10); }
    void OnOfflineModeChanged(bool) override { heard.push_back(11); }
    void OnSessionExpired() override { heard.push_back(12); }
    void OnConfigurationChanged(Server) override { heard.push_back(13); }
};

class LegacySsoStandIn : public ::testing::Test {
protected:
    void SetUp() override { Control::Reset(); }
    void TearDown() override { WebServicesUIManager::Uninitialize(); }
};

TEST_F(LegacySsoStandIn, TheManagerExistsOnlyWhileTheLibraryIsInitialised) {
    WebServicesUIManager::Uninitialize();
    EXPECT_EQ(WebServicesManager::GetInstance(), nullptr);
    EXPECT_TRUE(WebServicesUIManager::Initialize());
    EXPECT_TRUE(WebServicesUIManager::IsInitialized());
    ASSERT_NE(WebServicesManager::GetInstance(), nullptr);
    Control::QueueNotification(0);
    EXPECT_TRUE(WebServicesUIManager::Uninitialize());
    EXPECT_EQ(WebServicesManager::GetInstance(), nullptr);
    EXPECT_TRUE(Control::PendingNotifications().empty()) << "pending notifications go with the manager";
}

TEST_F(LegacySsoStandIn, NotificationsReachEachObserverByNumberAndInterface) {
    WebServicesUIManager::Initialize();
    WebServicesManager* manager = WebServicesManager::GetInstance();
    FirstObserver first;
    LatestObserver latest;
    manager->AddObserver(&first);
    manager->AddObserver(&latest);
    manager->AddObserver(&latest);
    EXPECT_FALSE(Control::QueueNotification(14));
    EXPECT_FALSE(Control::QueueNotification(-1));
    std::vector<int> all;
    for (int number = 13; number >= 0; --number) {
        ASSERT_TRUE(Control::QueueNotification(number));
        all.push_back(number);
    }
    EXPECT_EQ(Control::PendingNotifications(), all);
    EXPECT_TRUE(manager->DispatchEvent());
    EXPECT_FALSE(manager->DispatchEvent()) << "nothing left";
    EXPECT_EQ(latest.heard, all) << "each once, oldest first";
    EXPECT_EQ(first.heard, (std::vector<int>{4, 3, 2, 1, 0})) << "only what its interface has";
    EXPECT_EQ(Control::CallsOf("WebServicesManager::DispatchEvent").size(), 1u);

    manager->RemoveObserver(&first);
    manager->RemoveObserver(&latest);
    EXPECT_EQ(Control::ObserverCount(), 0u);
    Control::QueueNotification(0);
    manager->DispatchEvent();
    EXPECT_EQ(latest.heard.size(), all.size());
    EXPECT_TRUE(Control::WaitUntilDispatched(1s));
}

TEST_F(LegacySsoStandIn, TheSignedInUserAndItsLogout) {
    WebServicesUIManager::Initialize();
    WebServicesManager* manager = WebServicesManager::GetInstance();
    wchar_t buffer[8] = {L'?'};
    EXPECT_FALSE(manager->RestoreLogin());
    EXPECT_EQ(manager->GetUserId(buffer, 8), 0);
    EXPECT_FALSE(manager->Logout());
    EXPECT_TRUE(Control::PendingNotifications().empty()) << "no sign-out to report";

    Control::SignIn(L"user-12");
    EXPECT_EQ(Control::PendingNotifications(), std::vector<int>{0});
    EXPECT_TRUE(manager->RestoreLogin());
    EXPECT_TRUE(manager->IsLoggedIn());
    EXPECT_EQ(manager->GetUserId(buffer, 8), 7);
    EXPECT_EQ(std::wstring(buffer), L"user-12");
    EXPECT_EQ(manager->GetUserId(buffer, 7), -1) << "no room for the NUL";
    EXPECT_EQ(manager->GetUserId(nullptr, 8), -1);

    EXPECT_TRUE(manager->Logout());
    EXPECT_FALSE(Control::SignedInUser());
    EXPECT_EQ(Control::PendingNotifications(), (std::vector<int>{0, 1}));
}

TEST_F(LegacySsoStandIn, TheServerAppIsTheRegistryValue) {
    PxIpcTest::ScopedTestEnvironment environment;
    const auto value = environment.RegistryRoot() / "SOFTWARE" / "Corvanta" / "Corvanta CvSSO" / "Location";
    EXPECT_FALSE(Control::IsServerAppInstalled());
    Control::InstallServerApp("/opt/cvsso");
    EXPECT_TRUE(Control::IsServerAppInstalled());
    EXPECT_TRUE(std::filesystem::is_regular_file(value));
    Control::RemoveServerAppLocation();
    EXPECT_FALSE(Control::IsServerAppInstalled());
    EXPECT_TRUE(std::filesystem::is_directory(value.parent_path()));
    Control::InstallServerApp("/opt/cvsso");
    Control::UninstallServerApp();
    EXPECT_FALSE(std::filesystem::exists(value.parent_path()));
}

}  // namespace
