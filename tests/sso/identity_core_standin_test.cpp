// The identity-core stand-in: its default answers, its control interface and the guarantees
// the request service relies on (thread-safe observers, modeless logins, menus that stay valid).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PxServicesCore/px_services_core.h"
#include "PxServicesCore/standin_control.h"

namespace {

using namespace Corvanta::PellixServices;
namespace Control = Corvanta::PellixServices::CoreControl;
using namespace std::chrono_literals;

// Records every notification as "Name(arguments)".
class RecordingObserver : public IWebServicesSSOObserverPrivate {
public:
    void OnLoggedIn(const int& status) override { Add("LoggedIn(" + std::to_string(status) + ")"); }
    void OnLoggedOut(const int& status) override { Add("LoggedOut(" + std::to_string(status) + ")"); }
    void OnTokenRefreshed(const int& status) override { Add("TokenRefreshed(" + std::to_string(status) + ")"); }
    void OnServerChanged(const int& status) override { Add("ServerChanged(" + std::to_string(status) + ")"); }
    void OnTokenAvailable(const int& status) override { Add("TokenAvailable(" + std::to_string(status) + ")"); }
    void OnAccountCreated() override { Add("AccountCreated()"); }
    bool OnAboutToLogout() override {
        Add("AboutToLogout()");
        return true;
    }
    void OnLoggingOut() override { Add("LoggingOut()"); }
    void OnLoginDialogTimeout() override { Add("LoginDialogTimeout()"); }
    void OnConsumerTokenAvailable(const wchar_t* key, const int& status) override {
        Add("ConsumerTokenAvailable(" + Key(key) + "," + std::to_string(status) + ")");
    }
    void OnConsumerTokenRefreshed(const wchar_t* key, const int& status) override {
        Add("ConsumerTokenRefreshed(" + Key(key) + "," + std::to_string(status) + ")");
    }
    int OnOtherNotification(int notification, const wchar_t* text) override {
        Add("Other(" + std::to_string(notification) + "," + Key(text) + ")");
        return 0;
    }

    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }

private:
    static std::string Key(const wchar_t* key) {
        return key == nullptr ? "null" : std::string(key, key + std::wcslen(key));
    }
    void Add(std::string entry) {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back(std::move(entry));
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

class IdentityCoreStandin : public ::testing::Test {
protected:
    void SetUp() override { Control::Reset(); }
    void TearDown() override {
        PxServicesMgr::GetInstance()->RemoveObserver(&observer);
        Control::Reset();
    }

    PxServicesRouter& Router() { return *PxServicesRouter::GetInstanceEx(); }

    RecordingObserver observer;
    const std::wstring session = L"4711";
};

TEST_F(IdentityCoreStandin, AnswersLikeAnInitialisedCoreWithNobodySignedIn) {
    ASSERT_TRUE(PxServicesMgr::IsInitialized());
    ASSERT_NE(nullptr, PxServicesRouter::GetInstanceEx());
    EXPECT_EQ(static_cast<PxServicesMgr*>(PxServicesRouter::GetInstanceEx()), PxServicesMgr::GetInstance());

    EXPECT_FALSE(Router().IsLoggedIn(session));
    EXPECT_FALSE(Router().IsLoginValid(session));
    EXPECT_FALSE(Router().IsLoginExpired());
    EXPECT_TRUE(Router().IsOAuth2TokenExpired(session));
    EXPECT_FALSE(Router().IsOAuth2TokenAvailable(session));
    EXPECT_EQ(0u, Router().GetLoginExpiryDate());
    EXPECT_EQ(ServerProduction, Router().GetServer());
    EXPECT_EQ(0, Router().CheckHttpReqStatus());

    UserInformation info;
    EXPECT_EQ(PxNotLoggedIn, Router().GetUserInfo(session, &info));
    EXPECT_FALSE(info.isLoggedIn);
    std::wstring token = L"stale";
    std::int64_t expiry = 99;
    EXPECT_EQ(PxNotLoggedIn, Router().GetOAuth2AccessToken(session, token, 4096, false, expiry));
    EXPECT_EQ(L"", token);
    EXPECT_EQ(0, expiry);
    EXPECT_EQ(nullptr, WebServicesUIPrivate::GetSignedExchangeUrlForBrowser("4711", L"line", L"1.0"));
    EXPECT_FALSE(InternalHandler::LoadLoginFromCache(session, false));
    ProxyInformation proxy;
    EXPECT_NE(PxSuccess, ProxyConfigHandler::GetInstance().GetCurrentProxyInfo(proxy));

    Control::SetRouterAvailable(false);
    EXPECT_EQ(nullptr, PxServicesRouter::GetInstanceEx());
    EXPECT_NE(nullptr, PxServicesMgr::GetInstance());  // observers can still be managed
}

TEST_F(IdentityCoreStandin, SignedInUserReachesEveryUserOperation) {
    Control::User user = Control::DefaultLoginUser();
    user.firstName = "Zoë";
    user.accessTokenExpiry = 4102444800;  // 2100-01-01
    Control::SignIn(user);

    UserInformation info;
    ASSERT_EQ(PxSuccess, Router().GetUserInfo(session, &info));
    EXPECT_TRUE(info.isLoggedIn);
    EXPECT_EQ(L"standin-user-0001", info.userId);
    EXPECT_EQ(L"Zo\u00EB", info.firstName);
    EXPECT_EQ(L"alex.morgan@example.invalid", info.email);

    std::wstring token;
    std::int64_t expiry = 0;
    EXPECT_EQ(PxSuccess, Router().GetOAuth2AccessToken(session, token, 4096, true, expiry));
    EXPECT_EQ(L"standin-access-token-0001", token);
    EXPECT_EQ(4102444800, expiry);
    // A token longer than the caller accepts is not handed out.
    EXPECT_EQ(PxGeneralFailure, Router().GetOAuth2AccessToken(session, token, 5, true, expiry));
    EXPECT_EQ(L"", token);

    EXPECT_TRUE(Router().IsLoginValid(session));
    EXPECT_TRUE(Router().IsOAuth2TokenAvailable(session));
    wchar_t* url = WebServicesUIPrivate::GetSignedExchangeUrlForBrowser("4711", L"line", L"2.0");
    ASSERT_NE(nullptr, url);
    EXPECT_NE(std::wstring::npos, std::wstring(url).find(L"release=2.0"));
    ::operator delete(url);

    user.loginExpiryDate = 1000;  // long past
    Control::SignIn(user);
    EXPECT_TRUE(Router().IsLoggedIn(session));
    EXPECT_FALSE(Router().IsLoginValid(session));
    EXPECT_TRUE(Router().IsLoginExpired());
}

TEST_F(IdentityCoreStandin, OverriddenAnswersWinAndFailuresChangeNoState) {
    struct Case {
        const char* operation;
        Json::Value answer;
        std::function<void()> check;
    };
    Control::SignIn(Control::DefaultLoginUser());
    const std::vector<Case> cases = {
        {"PxServicesRouter::IsLoggedIn", false, [&] { EXPECT_FALSE(Router().IsLoggedIn(session)); }},
        {"PxServicesMgr::IsInitialized", false, [&] { EXPECT_FALSE(PxServicesMgr::IsInitialized()); }},
        {"PxServicesRouter::CheckHttpReqStatus", 2, [&] { EXPECT_EQ(2, Router().CheckHttpReqStatus()); }},
        {"PxServicesRouter::Logout", 3004,
         [&] {
             EXPECT_EQ(3004, Router().Logout(session, pxsdk_logout_default));
             EXPECT_TRUE(Control::SignedInUser().has_value());
         }},
        {"PxServicesRouter::GetOAuth2IdToken", Json::Value(),  // replaced below
         [&] {
             std::wstring token;
             EXPECT_EQ(3016, Router().GetOAuth2IdToken(session, token));
             EXPECT_EQ(L"partial", token);
         }},
        {"InternalHandler::GetProductState", 16, [&] { EXPECT_EQ(16u, InternalHandler::GetProductState(session)); }},
        {"WebServicesUIPrivate::GetLoginButtonMenu", Json::Value(),
         [&] { EXPECT_EQ(nullptr, WebServicesUIPrivate::GetLoginButtonMenu("4711")); }},
        {"InternalHandler::Encrypt", "sealed", [&] { EXPECT_EQ(L"sealed", InternalHandler::Encrypt(L"x")); }},
        // A value of the wrong type is ignored.
        {"PxServicesRouter::IsLoginValid", "yes", [&] { EXPECT_TRUE(Router().IsLoginValid(session)); }},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.operation);
        if (std::string(c.operation) == "PxServicesRouter::GetOAuth2IdToken") {
            c.answer["status"] = 3016;
            c.answer["token"] = "partial";
        }
        Control::SetAnswer(c.operation, c.answer);
        c.check();
        Control::ClearAnswer(c.operation);
    }
    EXPECT_TRUE(Router().IsLoggedIn(session));
}

TEST_F(IdentityCoreStandin, RecordsCallsWithTheirArgumentsButNoSecrets) {
    pxsdk_proxy_info_server proxy{"proxy.local", "pat", "hunter2", 3128};
    ASSERT_EQ(PxSuccess, Router().SetProxyInfo(proxy));
    LoginParams params;
    params.session = session;
    params.UserName = L"pat";
    params.Password = L"hunter2";
    params.LoginMode = 2;
    ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(&params));
    Router().Logout(session, pxsdk_logout_legacy_sso);

    const auto calls = Control::Calls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("PxServicesRouter::SetProxyInfo", calls[0].operation);
    EXPECT_EQ("***", calls[0].arguments["password"].asString());
    EXPECT_EQ(3128u, calls[0].arguments["port"].asUInt());
    EXPECT_EQ("WebServicesUIPrivate::LoginModeless", calls[1].operation);
    EXPECT_EQ("pat", calls[1].arguments["UserName"].asString());
    EXPECT_EQ("***", calls[1].arguments["Password"].asString());
    EXPECT_EQ("4711", calls[1].arguments["session"].asString());
    EXPECT_EQ(0x10000000u, Control::CallsOf("PxServicesRouter::Logout").at(0).arguments["flags"].asUInt());
    for (const auto& call : calls) {
        EXPECT_EQ(std::string::npos, Json::FastWriter().write(call.arguments).find("hunter2"));
    }

    // A host that runs for long must not keep every call: the latest few hundred stay.
    for (int i = 0; i < 2000; ++i) {
        Router().HeartBeat(std::to_wstring(i));
    }
    const auto latest = Control::Calls();
    ASSERT_EQ(500u, latest.size());
    EXPECT_EQ("1500", latest.front().arguments["session"].asString());
    EXPECT_EQ("1999", latest.back().arguments["session"].asString());

    Control::SetCallRecordLimit(2);
    Router().HeartBeat(L"a");
    Router().HeartBeat(L"b");
    const auto kept = Control::Calls();
    ASSERT_EQ(2u, kept.size());
    EXPECT_EQ("a", kept[0].arguments["session"].asString());
    EXPECT_EQ("b", kept[1].arguments["session"].asString());
}

TEST_F(IdentityCoreStandin, ModelessLoginStaysOpenUntilFinishedThenSignsInAndNotifies) {
    ASSERT_EQ(PxSuccess, PxServicesMgr::GetInstance()->AddObserver(&observer));
    std::vector<std::string> finished;
    LoginParams params;
    params.session = session;
    params.onLoginFinished = [&](PxErrorCode code, std::wstring, std::wstring second) {
        finished.push_back(std::to_string(code) + ":" + std::string(second.begin(), second.end()) + ":" +
                           (Control::SignedInUser() ? "in" : "out"));
    };
    ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(&params));
    EXPECT_EQ(PxSuccess, params.status);
    EXPECT_TRUE(Control::IsModelessLoginOpen());
    EXPECT_EQ(PxServicesConsts::ProductStateLoginInProgress, InternalHandler::GetProductState(session));
    EXPECT_EQ(0u, InternalHandler::GetProductState(L"other"));
    EXPECT_TRUE(finished.empty());

    ASSERT_TRUE(Control::FinishModelessLogin(PxSuccess, L"", L"dialog-1"));
    EXPECT_EQ((std::vector<std::string>{"1000:dialog-1:in"}), finished);
    EXPECT_EQ((std::vector<std::string>{"LoggedIn(1000)"}), observer.Seen());
    EXPECT_EQ(0u, InternalHandler::GetProductState(session));
    EXPECT_FALSE(Control::FinishModelessLogin(PxSuccess));  // nothing open any more
}

TEST_F(IdentityCoreStandin, ModelessLoginAnswers) {
    struct Case {
        const char* name;
        Control::ModelessLoginAnswer answer;
        bool result;
        PxErrorCode status;
        bool open;
        bool signedIn;
    };
    Control::ModelessLoginAnswer refused;
    refused.accepted = false;
    refused.status = 3004;
    Control::ModelessLoginAnswer autoLogin;
    autoLogin.status = PxModelessLoginSucceeded;
    Control::ModelessLoginAnswer otherCode;
    otherCode.status = 3050;
    const Case cases[] = {
        {"refused", refused, false, 3004, false, false},
        {"counts as success", autoLogin, true, 3090, false, true},
        {"other code", otherCode, true, 3050, false, false},
        {"opens", Control::ModelessLoginAnswer{}, true, 1000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Control::Reset();
        Control::SetModelessLoginAnswer(c.answer);
        bool called = false;
        LoginParams params;
        params.session = session;
        params.onLoginFinished = [&](PxErrorCode, std::wstring, std::wstring) { called = true; };
        EXPECT_EQ(c.result, WebServicesUIPrivate::LoginModeless(&params));
        EXPECT_EQ(c.status, params.status);
        EXPECT_EQ(c.open, Control::IsModelessLoginOpen());
        EXPECT_EQ(c.signedIn, Control::SignedInUser().has_value());
        EXPECT_FALSE(called);
    }
}

TEST_F(IdentityCoreStandin, DelayedLoginFinishesOnTheCoreThreadAndANewLoginReplacesAnOpenOne) {
    Control::ModelessLoginAnswer later;
    later.finish = Control::ModelessLoginAnswer::Finish::AfterDelay;
    later.delay = 30ms;
    later.finishCode = 3004;
    Control::SetModelessLoginAnswer(later);

    std::promise<std::thread::id> firstThread;
    std::atomic<int> firstCalls{0};
    LoginParams first;
    first.session = L"first";
    first.onLoginFinished = [&](PxErrorCode, std::wstring, std::wstring) { ++firstCalls; };
    LoginParams second;
    second.session = L"second";
    second.onLoginFinished = [&](PxErrorCode code, std::wstring, std::wstring) {
        EXPECT_EQ(3004, code);
        firstThread.set_value(std::this_thread::get_id());
    };
    ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(&first));
    ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(&second));
    EXPECT_EQ(L"second", Control::ModelessLoginSession());

    auto finisher = firstThread.get_future();
    ASSERT_EQ(std::future_status::ready, finisher.wait_for(5s));
    EXPECT_NE(std::this_thread::get_id(), finisher.get());
    Control::WaitForCoreThread();
    EXPECT_EQ(0, firstCalls.load());
    EXPECT_FALSE(Control::SignedInUser().has_value());  // a failed login signs nobody in
}

TEST_F(IdentityCoreStandin, LoginDialogTimeoutClosesTheProductsLogin) {
    PxServicesMgr::GetInstance()->AddObserver(&observer);
    LoginParams params;
    params.session = session;
    ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(&params));
    InternalHandler::RaiseEvent(L"other", PxServicesConsts::PxServicesEventLoginDialogTimeout);
    EXPECT_TRUE(Control::IsModelessLoginOpen());
    InternalHandler::RaiseEvent(session, PxServicesConsts::PxServicesEventLoginDialogTimeout);
    EXPECT_FALSE(Control::IsModelessLoginOpen());
    EXPECT_EQ((std::vector<std::string>{"LoginDialogTimeout()"}), observer.Seen());
}

TEST_F(IdentityCoreStandin, NotifyCallsEachObserverOperationWithItsArguments) {
    PxServicesMgr::GetInstance()->AddObserver(&observer);
    PxServicesMgr::GetInstance()->AddObserver(&observer);  // registered once only
    using N = Control::Notification;
    Control::Notify(N::LoggedIn, 1000);
    Control::Notify(N::LoggedOut, 3004);
    Control::Notify(N::TokenRefreshed, 1);
    Control::Notify(N::ServerChanged, 2);
    Control::Notify(N::TokenAvailable, 3);
    Control::Notify(N::AccountCreated);
    Control::Notify(N::AboutToLogout);
    Control::Notify(N::LoggingOut);
    Control::Notify(N::LoginDialogTimeout);
    Control::Notify(N::ConsumerTokenAvailable, 5, L"key");
    Control::Notify(N::ConsumerTokenRefreshed, 6, nullptr);
    EXPECT_EQ(1u, Control::Notify(N::OtherNotification, 42, L"x"));
    EXPECT_EQ((std::vector<std::string>{"LoggedIn(1000)", "LoggedOut(3004)", "TokenRefreshed(1)", "ServerChanged(2)",
                                        "TokenAvailable(3)", "AccountCreated()", "AboutToLogout()", "LoggingOut()",
                                        "LoginDialogTimeout()", "ConsumerTokenAvailable(key,5)",
                                        "ConsumerTokenRefreshed(null,6)", "Other(42,x)"}),
              observer.Seen());

    EXPECT_EQ(PxSuccess, PxServicesMgr::GetInstance()->RemoveObserver(&observer));
    EXPECT_EQ(PxGeneralFailure, PxServicesMgr::GetInstance()->RemoveObserver(&observer));
    EXPECT_EQ(0u, Control::Notify(N::LoggedIn));
}

TEST_F(IdentityCoreStandin, StateChangesNotifyObservers) {
    PxServicesMgr::GetInstance()->AddObserver(&observer);
    Control::SignIn(Control::DefaultLoginUser());
    Router().SetServer(session, ServerStaging);
    Router().SetServer(session, ServerStaging);  // no change, no notification
    Router().RefreshOAuth2Token(session, true);
    Router().Logout(session, pxsdk_logout_default);
    EXPECT_EQ(PxNotLoggedIn, Router().Logout(session, pxsdk_logout_default));
    Control::SetCachedLogin(true);
    EXPECT_TRUE(InternalHandler::LoadLoginFromCache(session, true));
    EXPECT_EQ((std::vector<std::string>{"ServerChanged(1000)", "TokenRefreshed(1000)", "LoggingOut()",
                                        "LoggedOut(1000)", "LoggedIn(1000)"}),
              observer.Seen());
    EXPECT_EQ(ServerStaging, Router().GetServer());

    Control::SetNotifyOnChanges(false);
    Router().Logout(session, pxsdk_logout_default);
    EXPECT_EQ(5u, observer.Seen().size());
}

// Blocks inside OnLoggedIn until released.
class BlockingObserver : public RecordingObserver {
public:
    void OnLoggedIn(const int& status) override {
        {
            std::unique_lock<std::mutex> guard(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(guard, [this] { return released; });
        }
        RecordingObserver::OnLoggedIn(status);
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [this] { return entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

TEST_F(IdentityCoreStandin, RemoveObserverWaitsForADeliveryOnAnotherThread) {
    BlockingObserver blocking;
    PxServicesMgr::GetInstance()->AddObserver(&blocking);
    std::thread notifier([] { Control::Notify(Control::Notification::LoggedIn); });
    blocking.WaitEntered();

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        PxServicesMgr::GetInstance()->RemoveObserver(&blocking);
        removed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed.load());
    blocking.Release();
    remover.join();
    notifier.join();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ((std::vector<std::string>{"LoggedIn(1000)"}), blocking.Seen());
}

TEST_F(IdentityCoreStandin, AnObserverMayRemoveItselfWhileNotified) {
    class SelfRemoving : public RecordingObserver {
    public:
        void OnLoggedOut(const int&) override { PxServicesMgr::GetInstance()->RemoveObserver(this); }
    } self;
    PxServicesMgr::GetInstance()->AddObserver(&self);
    Control::Notify(Control::Notification::LoggedOut);
    EXPECT_EQ(0u, Control::ObserverCount());
}

TEST_F(IdentityCoreStandin, ProductConfigsAreKeptPerSessionAndServer) {
    ProductConfig config;
    config.SetOAuth2ClientID("client-1");
    config.SetProductLineName("CVSSO");
    ASSERT_EQ(PxSuccess, Router().SetProductConfig(session, 2, config));

    ProductConfig read;
    EXPECT_EQ(PxGeneralFailure, Router().GetProductConfig(session, 1, read));
    ASSERT_EQ(PxSuccess, Router().GetProductConfig(session, 2, read));
    char buffer[256];
    EXPECT_EQ(8, read.GetOAuth2ClientID(buffer, sizeof buffer));
    EXPECT_STREQ("client-1", buffer);
    EXPECT_EQ(0, read.GetProductBuildId(buffer, sizeof buffer));  // empty
    char small[8] = "keep";
    EXPECT_EQ(0, read.GetOAuth2ClientID(small, sizeof small));  // 8 bytes + NUL do not fit
    EXPECT_STREQ("keep", small);

    const auto call = Control::CallsOf("PxServicesRouter::SetProductConfig").at(0).arguments;
    EXPECT_EQ("client-1", call["oauth2clientid"].asString());
    EXPECT_EQ("CVSSO", call["productLineName"].asString());
    EXPECT_EQ(2, call["server"].asInt());
}

TEST_F(IdentityCoreStandin, ProxiesAreStoredAndTheLastOneIsInForce) {
    EXPECT_EQ(PxGeneralFailure, Router().SetProxyInfo({"", "", "", 80}));
    ASSERT_EQ(PxSuccess, Router().SetProxyInfo({"a.local", "u", "p", 80}));
    ASSERT_EQ(PxSuccess, Router().SetProxyInfo({"b.local", "v", "q", 8080}));
    EXPECT_EQ(PxSuccess, Router().HasProxyInfo("a.local", 80));
    EXPECT_EQ(PxGeneralFailure, Router().HasProxyInfo("a.local", 81));

    pxsdk_proxy_info_server info;
    ASSERT_EQ(PxSuccess, Router().GetProxyInfo("a.local", 80, info));
    EXPECT_EQ("p", info.password);
    ProxyInformation current;
    ASSERT_EQ(PxSuccess, ProxyConfigHandler::GetInstance().GetCurrentProxyInfo(current));
    EXPECT_EQ("b.local", current.server);
    EXPECT_EQ(8080, current.port);

    ASSERT_EQ(PxSuccess, Router().ClearProxyInfo());
    EXPECT_EQ(PxGeneralFailure, Router().HasProxyInfo("b.local", 8080));
    EXPECT_EQ(PxGeneralFailure, ProxyConfigHandler::GetInstance().GetCurrentProxyInfo(current));
}

TEST_F(IdentityCoreStandin, ProductsAndUsageEventsAreKept) {
    EXPECT_TRUE(InternalHandler::AddProduct(session, 123, L"C:\\Apps\\Tool.exe", L"Tool"));
    EXPECT_FALSE(InternalHandler::AddProduct(L"", 1, L"x", L"y"));
    ASSERT_EQ(1u, Control::Products().size());
    EXPECT_EQ(123, Control::Products()[0].pid);
    EXPECT_TRUE(InternalHandler::RemoveProduct(session));
    EXPECT_FALSE(InternalHandler::RemoveProduct(session));

    Control::SetTrackedCommands(std::set<std::string>{"Login"});
    EXPECT_TRUE(TELMManager::IsTrackingRequiredIpcCommand("Login"));
    EXPECT_FALSE(TELMManager::IsTrackingRequiredIpcCommand("login"));
    auto event = std::make_shared<TelmEventCommand>();
    event->commandName = "Login";
    event->details["ErrorCode"] = 1000;
    EXPECT_EQ(PxSuccess, TELMManager::GetInstance()->TrackComponentEventCommand(event));
    ASSERT_EQ(1u, Control::CommandEvents().size());
    EXPECT_EQ(1000, Control::CommandEvents()[0]->details["ErrorCode"].asInt());
    EXPECT_EQ(-1, Control::CommandEvents()[0]->timestamp);
    EXPECT_EQ("False", Control::CommandEvents()[0]->isTestEvent);
}

TEST_F(IdentityCoreStandin, LoginButtonMenuFollowsTheSignInStateAndStaysValid) {
    IWebServicesMenuItem* signedOut = WebServicesUIPrivate::GetLoginButtonMenu("4711");
    ASSERT_NE(nullptr, signedOut);
    wchar_t text[128];
    signedOut->GetText(text, 128);
    EXPECT_EQ(std::wstring(L"Sign In"), text);
    EXPECT_FALSE(signedOut->HasSubMenu());

    Control::SignIn(Control::DefaultLoginUser());
    IWebServicesMenuItem* signedIn = WebServicesUIPrivate::GetLoginButtonMenu("4711");
    ASSERT_EQ(3, signedIn->GetSubMenuCount());
    EXPECT_TRUE(signedIn->GetSubMenuItem(1)->IsSeparator());
    EXPECT_EQ(nullptr, signedIn->GetSubMenuItem(3));
    EXPECT_EQ(nullptr, signedIn->GetSubMenuItem(-1));
    // The earlier tree is still alive and unchanged for a caller that is copying it.
    EXPECT_EQ(7, signedOut->GetText(nullptr, 0));
    EXPECT_EQ(signedIn, WebServicesUIPrivate::GetLoginButtonMenu("4711"));

    Json::Value menu;
    menu["Text"] = std::string(200, 'm');
    menu["SubMenu"].append(Json::Value());
    menu["SubMenu"].append(Json::Value(Json::objectValue));
    Control::SetAnswer("WebServicesUIPrivate::GetLoginButtonMenu", menu);
    IWebServicesMenuItem* custom = WebServicesUIPrivate::GetLoginButtonMenu("4711");
    EXPECT_EQ(127, custom->GetText(text, 128));
    EXPECT_EQ(nullptr, custom->GetSubMenuItem(0));
    EXPECT_NE(nullptr, custom->GetSubMenuItem(1));
}

TEST_F(IdentityCoreStandin, LoadsStateAndAnswersFromJson) {
    Json::Value description;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream text(R"({
        "server": 1,
        "httpRequestsPending": 3,
        "user": {"userId": "u-9", "firstName": "Kim", "accessToken": "t", "loginExpiresInSeconds": 3600},
        "trackedCommands": ["Logout"],
        "modelessLogin": {"finish": "immediately", "finishCode": 1000},
        "answers": {"PxServicesRouter::HeartBeat": false}
    })");
    ASSERT_TRUE(Json::parseFromStream(reader, text, &description, &errors)) << errors;
    std::string error;
    ASSERT_TRUE(Control::LoadFromJson(description, error)) << error;

    EXPECT_EQ(ServerStaging, Router().GetServer());
    EXPECT_EQ(3, Router().CheckHttpReqStatus());
    EXPECT_FALSE(Router().HeartBeat(session));
    EXPECT_FALSE(TELMManager::IsTrackingRequiredIpcCommand("Login"));
    ASSERT_TRUE(Control::SignedInUser().has_value());
    EXPECT_EQ("Kim", Control::SignedInUser()->firstName);
    EXPECT_TRUE(Router().IsLoginValid(session));
    EXPECT_GT(Router().GetLoginExpiryDate(), 0u);

    std::promise<PxErrorCode> finished;
    LoginParams params;
    params.onLoginFinished = [&](PxErrorCode code, std::wstring, std::wstring) { finished.set_value(code); };
    ASSERT_TRUE(WebServicesUIPrivate::LoginModeless(&params));
    auto result = finished.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(5s));
    EXPECT_EQ(PxSuccess, result.get());
}

TEST_F(IdentityCoreStandin, AFaultyDescriptionChangesNothing) {
    const char* faulty[] = {
        R"([])",
        R"({"server": 2, "user": {"userId": 5}})",
        R"({"server": 2, "modelessLogin": {"finish": "sometime"}})",
        R"({"server": 2, "trackedCommands": 7})",
        R"({"server": "two"})",
        R"({"server": 2, "sever": 1})",
        R"({"server": 2, "user": {"userID": "x"}})",
    };
    for (const char* text : faulty) {
        SCOPED_TRACE(text);
        Json::Value description;
        std::istringstream stream(text);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &description, nullptr));
        std::string error;
        EXPECT_FALSE(Control::LoadFromJson(description, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(ServerProduction, Router().GetServer());
        EXPECT_FALSE(Control::SignedInUser().has_value());
    }
    std::string error;
    EXPECT_FALSE(Control::LoadFromFile("/nonexistent/identity.json", error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/identity.json"));
}

TEST_F(IdentityCoreStandin, ShippedDemoFileSignsTheDemoUserIn) {
    std::string error;
    ASSERT_TRUE(Control::LoadFromFile(PXIPC_SOURCE_DIR "/config/demo-identity.json", error)) << error;
    const auto user = Control::SignedInUser();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ("demo-user-0001", user->userId);
    EXPECT_TRUE(Router().IsLoginValid(session));
    EXPECT_TRUE(Router().IsOAuth2TokenAvailable(session));
}

}  // namespace
