#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "CvSSOServices/standin_control.h"
#include "CvSSOServices/web_services_manager.h"
#include "PxServicesCore/standin_control.h"
#include "foundation/settings.h"
#include "foundation/text_utils.h"
#include "sso/host_ui_thread.h"
#include "sso/legacy_sso_sync.h"
#include "sso/request_manager.h"
#include "sso/service_settings.h"
#include "support/log_capture.h"
#include "support/thread_creation_failure.h"

namespace {

using namespace Corvanta::PellixServices;
using namespace std::chrono_literals;
namespace Legacy = Corvanta::WebServices::CvSSOControl;
using PxIpcTest::AsyncOutcome;
using PxIpcTest::HostUiThread;
using PxIpcTest::ScopedLogCapture;

constexpr const char* kLocation = "/opt/Corvanta/CvSSO/CvSSOServer";
constexpr const char* kNotFound = "[warning] CvSSO server app does not found";
constexpr const char* kWorkerQuit = "[info] Quit signal received for CvSSO Worker Thread";
constexpr Json::UInt kLegacyLogoutFlag = 0x10000000;
// Notification 5 asks whether signing out is allowed: the bridge answers it without any
// reaction, which makes it a marker for "the worker has dispatched everything before it".
constexpr int kQueryLogout = 5;

CoreControl::User IdentityUser(const std::string& id) {
    CoreControl::User user;
    user.userId = id;
    user.userName = id + "@example.com";
    return user;
}

std::vector<std::string> LegacyOperations() {
    std::vector<std::string> operations;
    for (const auto& call : Legacy::Calls()) {
        operations.push_back(call.operation);
    }
    return operations;
}

std::vector<CoreControl::RecordedCall> IdentityLogouts() {
    return CoreControl::CallsOf("PxServicesRouter::Logout");
}

std::string ServerSessionId() {
    return LoadServiceSettings().serverSessionId;
}

// Waits until the worker is past its start and has dispatched every notification queued so far.
bool WorkerCaughtUp() {
    Legacy::QueueNotification(kQueryLogout);
    return Legacy::WaitUntilDispatched(5s);
}

struct FreshLegacyProduct {
    FreshLegacyProduct() { Legacy::Reset(); }
};

class LegacyBridge : public ::testing::Test {
protected:
    // The server application as the next probe finds it, and that probe.
    void Install() {
        Legacy::InstallServerApp(kLocation);
        manager->LegacyBridge().CheckServerApp();
        ASSERT_TRUE(manager->LegacyBridge().WorkerRunning());
        ASSERT_TRUE(WorkerCaughtUp());
    }
    void Uninstall() {
        Legacy::UninstallServerApp();
        manager->LegacyBridge().CheckServerApp();
        ASSERT_FALSE(manager->LegacyBridge().WorkerRunning());
    }

    PxIpcTest::FreshIdentityCore core;
    FreshLegacyProduct legacy;
    ScopedLogCapture log{"trace"};
    std::shared_ptr<RequestManager> manager = std::make_shared<RequestManager>("Server", "EventServer");
};

TEST_F(LegacyBridge, WithoutTheServerAppNoWorkerRunsAndTheLegacyUserIsUnknown) {
    Legacy::SignIn(L"legacy-1", false);
    EXPECT_EQ(log.Count(kNotFound), 1u);
    EXPECT_FALSE(manager->LegacyBridge().WorkerRunning());
    EXPECT_TRUE(Legacy::CallsOf("WebServicesUIManager::Initialize").empty());
    EXPECT_EQ(GetLegacyUserId(manager->LegacyBridge()), L"");
}

TEST_F(LegacyBridge, TheRegistryValueDecidesWhetherTheServerAppIsFound) {
    struct Case {
        const char* name;
        bool key;
        std::optional<std::string> location;
        bool found;
    };
    const Case cases[] = {
        {"key without the value", true, std::nullopt, false},
        {"no key", false, std::nullopt, false},
        {"200 characters", true, std::string(200, 'x'), true},
        {"259 characters and the NUL fill the buffer", true, "/" + std::string(258, 'y'), true},
        {"260 characters do not fit", true, std::string(260, 'z'), false},
        {"300 characters do not fit", true, std::string(300, 'w'), false},
    };
    size_t warnings = log.Count(kNotFound);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Legacy::UninstallServerApp();
        if (c.location) {
            Legacy::InstallServerApp(*c.location);
        } else if (c.key) {
            Legacy::InstallServerApp("");
            Legacy::RemoveServerAppLocation();
        }
        manager->LegacyBridge().CheckServerApp();
        EXPECT_EQ(manager->LegacyBridge().WorkerRunning(), c.found);
        if (c.found) {
            const auto lines = log.Lines();
            const std::string found = "[info] Found CvSSO server app at " + *c.location;
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.ends_with(found); }),
                      1)
                << "logged in full";
        } else {
            EXPECT_EQ(log.Count(kNotFound), ++warnings);
        }
        Legacy::UninstallServerApp();
        manager->LegacyBridge().CheckServerApp();
        warnings = log.Count(kNotFound);
    }
}

TEST_F(LegacyBridge, AWorkerSetsTheOlderProductUpAndFollowsItsUser) {
    ASSERT_NO_FATAL_FAILURE(Install());
    EXPECT_EQ(log.Count(std::string("[info] Found CvSSO server app at ") + kLocation), 1u);
    std::vector<std::string> setUp = LegacyOperations();
    setUp.erase(std::remove(setUp.begin(), setUp.end(), "WebServicesManager::DispatchEvent"), setUp.end());
    EXPECT_EQ(setUp, (std::vector<std::string>{
                         "WebServicesUIManager::Initialize", "WebServicesManager::AddObserver",
                         "WebServicesManager::SetConfiguration", "WebServicesManager::SetConfiguration",
                         "WebServicesManager::SetConfiguration", "WebServicesManager::RestoreLogin",
                         // Nobody is signed in to the older product, so the restored login is not compared.
                         "WebServicesManager::IsLoggedIn"}));
    const LegacySsoSettings settings = LoadLegacySsoSettings();
    const auto configurations = Legacy::CallsOf("WebServicesManager::SetConfiguration");
    ASSERT_EQ(configurations.size(), 3u);
    for (size_t server = 0; server < configurations.size(); ++server) {
        EXPECT_EQ(configurations[server].arguments,
                  (std::vector<std::wstring>{
                      std::to_wstring(server), Corvanta::StdUtil::Utf8ToWide(settings.consumerKeys[server]),
                      Corvanta::StdUtil::Utf8ToWide(settings.consumerSecrets[server]), L"", L""}));
    }
    EXPECT_EQ(Legacy::ObserverCount(), 1u);

    Legacy::SignIn(L"legacy-7", false);
    EXPECT_EQ(GetLegacyUserId(manager->LegacyBridge()), L"legacy-7");
    Legacy::SignOut(false);
    EXPECT_EQ(GetLegacyUserId(manager->LegacyBridge()), L"");
}

TEST_F(LegacyBridge, WithoutConsumerSettingsTheOlderProductIsStillFollowed) {
    PxIpcTest::ScopedTestEnvironment environment;
    const auto path = environment.Root() / "settings.json";
    Json::Value shipped;
    {
        std::ifstream in(Corvanta::StdUtil::Settings::DefaultFilePath());
        in >> shipped;
    }
    shipped.removeMember("legacySso");
    std::ofstream(path) << shipped;
    environment.Set(Corvanta::StdUtil::Settings::kPathVariable, path.string());
    CoreControl::SignIn(IdentityUser("u-1"));
    Legacy::SignIn(L"u-1", false);
    ASSERT_NO_FATAL_FAILURE(Install());
    EXPECT_EQ(log.Count("[error] CvSSO configuration not set: "), 1u);
    EXPECT_TRUE(Legacy::CallsOf("WebServicesManager::SetConfiguration").empty());
    EXPECT_EQ(Legacy::CallsOf("WebServicesManager::RestoreLogin").size(), 1u);
    Legacy::SignOut();
    ASSERT_TRUE(WorkerCaughtUp());
    EXPECT_EQ(IdentityLogouts().size(), 1u);
}

TEST_F(LegacyBridge, RemovingTheServerAppStopsTheWorkerAndInstallingItAgainSetsUpAfresh) {
    ASSERT_NO_FATAL_FAILURE(Install());
    Legacy::SignIn(L"legacy-1", false);
    Legacy::RemoveServerAppLocation();
    manager->LegacyBridge().CheckServerApp();
    EXPECT_FALSE(manager->LegacyBridge().WorkerRunning());
    EXPECT_EQ(log.Count(kWorkerQuit), 1u);
    EXPECT_EQ(GetLegacyUserId(manager->LegacyBridge()), L"");

    ASSERT_NO_FATAL_FAILURE(Install());
    EXPECT_EQ(Legacy::CallsOf("WebServicesUIManager::Initialize").size(), 2u);
    EXPECT_EQ(Legacy::CallsOf("WebServicesManager::SetConfiguration").size(), 6u);
    EXPECT_EQ(Legacy::CallsOf("WebServicesManager::RestoreLogin").size(), 2u);
    EXPECT_EQ(Legacy::ObserverCount(), 1u);
    EXPECT_EQ(GetLegacyUserId(manager->LegacyBridge()), L"legacy-1");
}

TEST_F(LegacyBridge, AWorkerThatCannotBeStartedIsTriedAgainAtTheNextProbe) {
    Legacy::InstallServerApp(kLocation);
    {
        PxIpcTest::ScopedThreadCreationFailure noThreads;
        EXPECT_THROW(manager->LegacyBridge().CheckServerApp(), std::system_error);
    }
    EXPECT_FALSE(manager->LegacyBridge().WorkerRunning());
    ASSERT_NO_FATAL_FAILURE(Install());
    EXPECT_EQ(Legacy::CallsOf("WebServicesUIManager::Initialize").size(), 1u);
}

TEST_F(LegacyBridge, ARestoredLoginOfAnotherUserSignsTheIdentitySessionOut) {
    struct Case {
        const char* name;
        std::optional<std::string> identity;
        std::optional<std::wstring> legacy;
        bool signsOut;
    };
    const Case cases[] = {
        {"another user", "u-1", L"u-2", true},
        {"the same user", "u-1", L"u-1", false},
        {"nobody in the older product", "u-1", std::nullopt, false},
        {"nobody in the identity session", std::nullopt, L"u-2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreControl::Reset();
        if (c.identity) CoreControl::SignIn(IdentityUser(*c.identity));
        if (c.legacy) Legacy::SignIn(*c.legacy, false);
        ASSERT_NO_FATAL_FAILURE(Install());
        const auto logouts = IdentityLogouts();
        ASSERT_EQ(logouts.size(), c.signsOut ? 1u : 0u);
        if (c.signsOut) {
            EXPECT_EQ(logouts[0].arguments["session"].asString(), ServerSessionId());
            EXPECT_EQ(logouts[0].arguments["flags"].asUInt(), kLegacyLogoutFlag);
            EXPECT_FALSE(CoreControl::SignedInUser());
        }
        ASSERT_NO_FATAL_FAILURE(Uninstall());
        Legacy::SignOut(false);
    }
}

TEST_F(LegacyBridge, AnotherUserInTheOlderProductSignsTheIdentitySessionOut) {
    CoreControl::SignIn(IdentityUser("u-1"));
    Legacy::SignIn(L"u-1", false);
    ASSERT_NO_FATAL_FAILURE(Install());
    Legacy::SignIn(L"u-1");
    ASSERT_TRUE(WorkerCaughtUp());
    EXPECT_TRUE(IdentityLogouts().empty());

    Legacy::SignIn(L"u-2");
    ASSERT_TRUE(WorkerCaughtUp());
    const auto logouts = IdentityLogouts();
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].arguments["session"].asString(), ServerSessionId());
    EXPECT_EQ(logouts[0].arguments["flags"].asUInt(), kLegacyLogoutFlag);
}

TEST_F(LegacyBridge, TheOlderProductsSignOutSignsTheIdentitySessionOut) {
    CoreControl::SignIn(IdentityUser("u-1"));
    Legacy::SignIn(L"u-1", false);
    ASSERT_NO_FATAL_FAILURE(Install());
    Legacy::SignOut();
    ASSERT_TRUE(WorkerCaughtUp());
    auto logouts = IdentityLogouts();
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].arguments["session"].asString(), ServerSessionId());
    EXPECT_EQ(logouts[0].arguments["flags"].asUInt(), kLegacyLogoutFlag);
    EXPECT_FALSE(CoreControl::SignedInUser());

    // Nobody left to sign out on the identity side.
    Legacy::SignOut();
    ASSERT_TRUE(WorkerCaughtUp());
    EXPECT_EQ(IdentityLogouts().size(), 1u);

    // A refused identity logout is logged.
    CoreControl::SignIn(IdentityUser("u-1"));
    CoreControl::SetAnswer("PxServicesRouter::Logout", PxGeneralFailure);
    Legacy::SignOut();
    ASSERT_TRUE(WorkerCaughtUp());
    EXPECT_EQ(IdentityLogouts().size(), 2u);
    EXPECT_EQ(log.Count("[error] Failed to logout from PXSDK while CvSSO logout with the same user."), 1u);
}

TEST_F(LegacyBridge, ItsOwnSignOutOfTheOlderProductIsNotFollowedOnce) {
    CoreControl::SignIn(IdentityUser("u-1"));
    Legacy::SignIn(L"u-1", false);
    ASSERT_NO_FATAL_FAILURE(Install());
    manager->LegacyBridge().Logout();
    EXPECT_EQ(Legacy::CallsOf("WebServicesManager::Logout").size(), 1u);
    EXPECT_FALSE(Legacy::SignedInUser());
    ASSERT_TRUE(WorkerCaughtUp());
    EXPECT_TRUE(IdentityLogouts().empty());
    EXPECT_TRUE(CoreControl::SignedInUser());

    // The next sign-out is the user's own again.
    Legacy::SignIn(L"u-1", false);
    Legacy::SignOut();
    ASSERT_TRUE(WorkerCaughtUp());
    EXPECT_EQ(IdentityLogouts().size(), 1u);
}

TEST_F(LegacyBridge, ANotificationWithoutCallbackIsOnlyLogged) {
    CoreControl::SignIn(IdentityUser("u-1"));
    ASSERT_NO_FATAL_FAILURE(Install());
    for (int number : {4, 13}) {
        ASSERT_TRUE(Legacy::QueueNotification(number));
    }
    ASSERT_TRUE(WorkerCaughtUp());
    EXPECT_EQ(log.Count("[info] Callback not registered 4"), 1u);
    EXPECT_EQ(log.Count("[info] Callback not registered 13"), 1u);
    EXPECT_EQ(log.Count("Callback not registered 5"), 0u);
    EXPECT_TRUE(IdentityLogouts().empty());
}

TEST_F(LegacyBridge, DestroyingTheManagerReleasesTheOlderProduct) {
    ASSERT_NO_FATAL_FAILURE(Install());
    manager.reset();
    EXPECT_EQ(log.Count(kWorkerQuit), 1u);
    EXPECT_EQ(Legacy::CallsOf("WebServicesManager::RemoveObserver").size(), 1u);
    EXPECT_EQ(Legacy::CallsOf("WebServicesUIManager::Uninitialize").size(), 1u);
    EXPECT_EQ(Legacy::ObserverCount(), 0u);
    EXPECT_EQ(Corvanta::WebServices::WebServicesManager::GetInstance(), nullptr);
    EXPECT_EQ(log.Count("[PxSDKPlugin] [warning] Heartbeat already stopped. Ignoring duplicate stop request."), 1u);

    // Without a worker the library was never set up and is left alone.
    Legacy::UninstallServerApp();
    Legacy::ClearCalls();
    std::make_shared<RequestManager>("Server", "EventServer").reset();
    EXPECT_EQ(LegacyOperations(), std::vector<std::string>{"WebServicesUIManager::IsInitialized"});
}

// Identity logins and logouts requested by products, with the older product signed in.
class LegacyBridgeLogin : public ::testing::Test {
protected:
    void SetUp() override {
        host.Start();
        Legacy::InstallServerApp(kLocation);
        host.manager->LegacyBridge().CheckServerApp();
        ASSERT_TRUE(WorkerCaughtUp());
    }

    FreshLegacyProduct legacy;
    HostUiThread host;
};

TEST_F(LegacyBridgeLogin, ASuccessfulLoginSignsAnotherLegacyUserOut) {
    const std::string loginUser = CoreControl::DefaultLoginUser().userId;
    for (const auto& [legacyUser, signedOut] :
         {std::pair{Corvanta::StdUtil::Utf8ToWide(loginUser), false}, std::pair{std::wstring(L"someone-else"), true}}) {
        SCOPED_TRACE(signedOut ? "another user" : "the same user");
        CoreControl::SignOut();
        Legacy::ClearCalls();
        Legacy::SignIn(legacyUser, false);
        auto outcome = host.Send("Login", "s1");
        ASSERT_TRUE(HostUiThread::WaitUntil([] { return CoreControl::IsModelessLoginOpen(); }));
        ASSERT_TRUE(CoreControl::FinishModelessLogin(PxSuccess));
        EXPECT_TRUE(outcome.get().result);
        EXPECT_EQ(Legacy::CallsOf("WebServicesManager::Logout").size(), signedOut ? 1u : 0u);
        EXPECT_EQ(Legacy::SignedInUser().has_value(), !signedOut);
        // The older product's sign-out does not come back as an identity logout.
        ASSERT_TRUE(WorkerCaughtUp());
        EXPECT_TRUE(IdentityLogouts().empty());
        EXPECT_TRUE(CoreControl::SignedInUser());
    }
}

// The product was told "failed": the older product keeps its user.
TEST_F(LegacyBridgeLogin, ALoginGivenUpByItsWaiterLeavesTheOlderProductSignedInWhenItsWindowSignsIn) {
    Legacy::SignIn(L"someone-else", false);
    auto outcome = host.Send("Login", "s1");
    ASSERT_TRUE(HostUiThread::WaitUntil([] { return CoreControl::IsModelessLoginOpen(); }));
    std::shared_ptr<AsyncRequest> request;
    {
        request = host.manager->Queue().WithState([](RequestQueue::State& state) { return state.loginInProgress; });
    }
    ASSERT_TRUE(request);
    ASSERT_TRUE(host.manager->Queue().Withdraw(request));
    EXPECT_FALSE(outcome.get().result);

    ASSERT_TRUE(CoreControl::FinishModelessLogin(PxSuccess));
    EXPECT_TRUE(Legacy::CallsOf("WebServicesManager::Logout").empty());
    EXPECT_TRUE(Legacy::SignedInUser().has_value());
}

TEST_F(LegacyBridgeLogin, ASuccessfulLogoutSignsTheOlderProductOut) {
    CoreControl::SignIn(IdentityUser("u-1"));
    Legacy::SignIn(L"u-1", false);
    const AsyncOutcome outcome = host.Send("Logout", "s1").get();
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(Legacy::CallsOf("WebServicesManager::Logout").size(), 1u);
    EXPECT_FALSE(Legacy::SignedInUser());
    ASSERT_TRUE(WorkerCaughtUp());
    EXPECT_EQ(IdentityLogouts().size(), 1u) << "only the product's own logout";

    // With the older product signed out there is nothing to sign out there.
    CoreControl::SignIn(IdentityUser("u-1"));
    EXPECT_TRUE(host.Send("Logout", "s1").get().result);
    EXPECT_EQ(Legacy::CallsOf("WebServicesManager::Logout").size(), 1u);
}

TEST(LegacyBridgeSlow, TheHeartbeatFollowsTheServerAppBeingInstalledAndRemoved) {
    PxIpcTest::FreshIdentityCore core;
    FreshLegacyProduct legacy;
    ScopedLogCapture log{"trace"};
    auto manager = std::make_shared<RequestManager>("Server", "EventServer");
    EXPECT_EQ(log.Count(kNotFound), 1u);
    Legacy::InstallServerApp(kLocation);
    EXPECT_TRUE(HostUiThread::WaitUntil([&] { return manager->LegacyBridge().WorkerRunning(); }, 40s));
    EXPECT_TRUE(WorkerCaughtUp());
    Legacy::RemoveServerAppLocation();
    EXPECT_TRUE(HostUiThread::WaitUntil([&] { return !manager->LegacyBridge().WorkerRunning(); }, 40s));
    EXPECT_EQ(log.Count(kNotFound), 2u);
    EXPECT_EQ(log.Count(kWorkerQuit), 1u);
}

}  // namespace
