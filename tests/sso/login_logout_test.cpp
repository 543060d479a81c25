#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "PxServicesCore/product_config.h"
#include "PxServicesCore/px_services_mgr.h"
#include "PxServicesCore/px_services_router.h"
#include "PxServicesCore/standin_control.h"
#include "foundation/json_text.h"
#include "sso/host_ui_thread.h"
#include "sso/login_logout.h"
#include "sso/product_config_json.h"
#include "support/signed_request.h"

namespace {

using namespace Corvanta::PellixServices;
using namespace std::chrono_literals;
using PxIpcTest::AsyncOutcome;
using PxIpcTest::HostUiThread;

CoreControl::User SomeUser() {
    CoreControl::User user;
    user.userId = "u-1";
    user.userName = "someone@example.com";
    return user;
}

// LoginModeless answers 3090: the login signs the user in at once, no window stays open.
void LoginsSignInAtOnce() {
    CoreControl::ModelessLoginAnswer answer;
    answer.status = PxModelessLoginSucceeded;
    CoreControl::SetModelessLoginAnswer(answer);
}

bool IsReady(const std::shared_future<AsyncOutcome>& outcome, std::chrono::milliseconds within = 0ms) {
    return outcome.wait_for(within) == std::future_status::ready;
}

std::vector<int> CloseDialogCodes() {
    std::vector<int> codes;
    for (const auto& call : CoreControl::CallsOf("PxServicesRouter::CloseDialog")) {
        codes.push_back(call.arguments["code"].asInt());
    }
    return codes;
}

// Sends a Login or Logout through HandleRequest for the known session "s1", as a product does.
struct RouteRun {
    bool result;
    Json::Value response;
};
RouteRun Route(HostUiThread& host, const std::string& name, const Json::Value& body = Json::Value()) {
    if (!host.manager->Sessions().Clients().Contains("s1")) {
        auto client = std::make_shared<ConnectedClient>();
        client->identitySessionId = "s1";
        client->sessionId = "s1";
        client->productName = "Product";
        client->pid = getpid();
        client->executableFile = PxIpcTest::ThisExecutableName();
        host.manager->Sessions().Clients()["s1"] = client;
    }
    std::vector<char> response;
    std::string key;
    RouteRun run;
    run.result = host.manager->HandleRequest(PxIpcTest::RequestBytes(name, "s1", body), true, response, key);
    Json::Value envelope;
    EXPECT_TRUE(ParseJson(std::string(response.begin(), response.end()), envelope));
    EXPECT_EQ(envelope["Result"].asBool(), run.result);
    run.response = envelope["Body"];
    if (!key.empty()) {
        host.manager->FinishRequest(key);
    }
    return run;
}

TEST(LoginLogout, ALoginWhileLoggedInAndALogoutWhileLoggedOutNeverReachTheUiThread) {
    HostUiThread host;
    CoreControl::SignIn(SomeUser());
    RouteRun login = Route(host, "Login");
    EXPECT_FALSE(login.result);
    EXPECT_EQ(login.response["status"], 1000);
    EXPECT_TRUE(host.log.Contains("Ignoring login request. Already logged in."));

    CoreControl::SignOut();
    RouteRun logout = Route(host, "Logout");
    EXPECT_FALSE(logout.result);
    EXPECT_EQ(logout.response["status"], 3016);
    EXPECT_TRUE(host.log.Contains("Ignoring logout request. Not logged in."));

    EXPECT_EQ(host.QueuedRequests(), 0u);
    EXPECT_TRUE(host.PendingItems().empty());
}

TEST(LoginLogout, WithoutARouterLoginAndLogoutFailAtOnceWithTheGeneralFailure) {
    HostUiThread host;
    CoreControl::SetRouterAvailable(false);
    for (const char* name : {"Login", "Logout"}) {
        const RouteRun run = Route(host, name);
        EXPECT_FALSE(run.result) << name;
        EXPECT_EQ(run.response["status"], 3004) << name;
    }
    EXPECT_EQ(host.QueuedRequests(), 0u);
}

TEST(LoginLogout, ALogoutOfASignedInSessionRunsOnTheUiThread) {
    HostUiThread host;
    host.Start();
    CoreControl::SignIn(SomeUser());
    Json::Value body;
    body["Flags"] = 5;
    std::promise<RouteRun> run;
    std::thread handler([&] { run.set_value(Route(host, "Logout", body)); });
    const RouteRun logout = run.get_future().get();
    handler.join();
    EXPECT_TRUE(logout.result);
    EXPECT_EQ(logout.response["status"], 1000);
    EXPECT_FALSE(CoreControl::SignedInUser());
    const auto calls = CoreControl::CallsOf("PxServicesRouter::Logout");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments["flags"].asInt(), 5);

    // Signed out in the meantime: the queued Logout answers the general failure.
    const AsyncOutcome again = host.Send("Logout", "s1").get();
    EXPECT_FALSE(again.result);
    EXPECT_EQ(again.response["status"], 3004);
}

TEST(LoginLogout, ALoginAcceptedAs3090AnswersSuccessAtOnce) {
    HostUiThread host;
    host.Start();
    LoginsSignInAtOnce();
    const AsyncOutcome outcome = host.Send("Login", "s1").get();
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.response["status"], 1000);
}

TEST(LoginLogout, ALoginThatTheCoreRefusesAnswersWhetherTheLoginIsValid) {
    HostUiThread host;
    host.Start();
    CoreControl::ModelessLoginAnswer answer;
    answer.accepted = false;
    answer.status = 2042;
    CoreControl::SetModelessLoginAnswer(answer);
    AsyncOutcome outcome = host.Send("Login", "s1").get();
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.response["status"], 2042);

    CoreControl::SetAnswer("PxServicesRouter::IsLoginValid", true);
    outcome = host.Send("Login", "s1").get();
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(host.manager->Queue().WithState([](RequestQueue::State& state) { return state.loginInProgress; }));
}

TEST(LoginLogout, AnOpenLoginAnswersWhenItFinishesAndItsDialogIsClosed) {
    const struct {
        PxErrorCode code;
        bool result;
        int closeCode;
    } cases[] = {
        {1000, true, 1000},
        {2005, false, 3004},
    };
    for (const auto& c : cases) {
        HostUiThread host;
        host.Start();
        Json::Value body;
        body["ParentWindow"] = 77;
        auto login = host.Send("Login", "s1", body);
        ASSERT_TRUE(HostUiThread::WaitUntil([] { return CoreControl::IsModelessLoginOpen(); }));
        EXPECT_FALSE(IsReady(login, 50ms));
        const auto window = CoreControl::CallsOf("PxServicesRouter::SetHostApplicationWindow");
        ASSERT_EQ(window.size(), 1u);
        EXPECT_EQ(window[0].arguments["window"].asInt(), 77);

        ASSERT_TRUE(CoreControl::FinishModelessLogin(c.code, L"first", L"dialog"));
        ASSERT_TRUE(IsReady(login, 5s));
        EXPECT_EQ(login.get().result, c.result) << c.code;
        EXPECT_EQ(login.get().response["status"], c.code);
        ASSERT_TRUE(
            HostUiThread::WaitUntil([] { return !CoreControl::CallsOf("PxServicesRouter::CloseDialog").empty(); }));
        EXPECT_EQ(CloseDialogCodes(), std::vector<int>{c.closeCode});
        EXPECT_EQ(CoreControl::CallsOf("PxServicesRouter::CloseDialog")[0].arguments["text"], "dialog");
    }
}

TEST(LoginLogout, ASecondLoginCancelsTheFirst) {
    HostUiThread host;
    host.Start();
    auto first = host.Send("Login", "s1");
    ASSERT_TRUE(HostUiThread::WaitUntil([] { return CoreControl::IsModelessLoginOpen(); }));
    auto second = host.Send("Login", "s2");

    ASSERT_TRUE(IsReady(first, 5s));
    EXPECT_FALSE(first.get().result);
    EXPECT_EQ(first.get().response["CanceledByAnotherProcess"], true);
    EXPECT_FALSE(first.get().response.isMember("status"));
    ASSERT_TRUE(HostUiThread::WaitUntil([] { return CoreControl::ModelessLoginSession() == L"s2"; }));
    EXPECT_FALSE(IsReady(second));

    ASSERT_TRUE(CoreControl::FinishModelessLogin(PxSuccess));
    ASSERT_TRUE(IsReady(second, 5s));
    EXPECT_TRUE(second.get().result);
    EXPECT_FALSE(second.get().response.isMember("CanceledByAnotherProcess"));
}

TEST(LoginLogout, AFinishedLoginWithNoLoginInProgressDoesNothing) {
    HostUiThread host;
    OnLoginFinished(host.manager->Services(), PxSuccess, L"first", L"dialog");
    EXPECT_TRUE(host.PendingItems().empty());
    host.DeliverWaitingItems();
    EXPECT_TRUE(CoreControl::CallsOf("PxServicesRouter::CloseDialog").empty());
}

TEST(LoginLogout, TheLoginDialogsOfTheCoreAreShownThroughTheUiThread) {
    HostUiThread host;
    host.Start();
    auto login = host.Send("Login", "s1");
    ASSERT_TRUE(HostUiThread::WaitUntil([] { return CoreControl::IsModelessLoginOpen(); }));
    ASSERT_TRUE(CoreControl::ShowModelessLoginErrorDialog());
    ASSERT_TRUE(CoreControl::ShowModelessLoginWarningDialog());
    EXPECT_TRUE(HostUiThread::WaitUntil([] {
        return CoreControl::CallsOf("PxServicesRouter::ShowErrorDialog").size() == 1 &&
               CoreControl::CallsOf("PxServicesRouter::ShowWarningDialog").size() == 1 &&
               CoreControl::CallsOf("PxServicesRouter::StartWatchingUri").size() == 2;
    }));
    CoreControl::FinishModelessLogin(PxSuccess);
    login.wait();
}

TEST(LoginLogout, TheLoginParametersComeFromTheBodyAndTheLoginModeIsLogged) {
    const struct {
        Json::Value mode;
        int expected;
        std::string line;
    } cases[] = {
        {Json::Value(), 0, "LoginMode is not set and using default: 0"},
        {2, 2, "LoginMode is set: 2"},
        {"fast", 0, "LoginMode is not set and using default: 0"},
    };
    for (const auto& c : cases) {
        HostUiThread host;
        host.Start();
        CoreControl::ModelessLoginAnswer answer;
        answer.status = PxModelessLoginSucceeded;
        CoreControl::SetModelessLoginAnswer(answer);
        Json::Value body;
        if (!c.mode.isNull()) {
            body["LoginMode"] = c.mode;
        }
        body["UserName"] = "someone";
        body["Password"] = "secret";
        body["Others"] = 12;
        body["ShowDialogDuringAutoLogin"] = "yes";
        host.Send("Login", "s1", body).get();
        EXPECT_TRUE(host.log.Contains(c.line)) << c.line;
        const auto calls = CoreControl::CallsOf("WebServicesUIPrivate::LoginModeless");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arguments["LoginMode"], c.expected);
        EXPECT_EQ(calls[0].arguments["UserName"], "someone");
        EXPECT_EQ(calls[0].arguments["Others"], "12");
        EXPECT_EQ(calls[0].arguments["ShowDialogDuringAutoLogin"], false);
        EXPECT_EQ(calls[0].arguments["session"], "s1");
        // The password never reaches a log line.
        EXPECT_FALSE(host.log.Contains("secret"));
    }
}

TEST(LoginLogout, SetProductConfigHandsTheConfigurationToTheIdentityCore) {
    HostUiThread host;
    host.Start();
    Json::Value body;
    body["ProductConfig"]["server"] = 1;
    body["ProductConfig"]["oauth2clientid"] = "client-1";
    body["ProductConfig"]["productLineName"] = "Line";
    const AsyncOutcome outcome = host.Send("SetProductConfig", "s1", body).get();
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.response["status"], 1000);
    ProductConfig config;
    ASSERT_EQ(PxServicesRouter::GetInstanceEx()->GetProductConfig(L"s1", 1, config), PxSuccess);
    char text[256] = {};
    ASSERT_NE(config.GetOAuth2ClientID(text, sizeof(text)), 0);
    EXPECT_STREQ(text, "client-1");

    // A configuration that cannot be read never reaches the identity core.
    CoreControl::ClearCalls();
    for (const Json::Value& bad : {Json::Value("text"), Json::Value(Json::arrayValue)}) {
        Json::Value badBody;
        badBody["ProductConfig"] = bad;
        const AsyncOutcome refused = host.Send("SetProductConfig", "s1", badBody).get();
        EXPECT_FALSE(refused.result);
        EXPECT_EQ(refused.response["status"], 3004);
    }
    Json::Value wrongServer;
    wrongServer["ProductConfig"]["server"] = "one";
    EXPECT_FALSE(host.Send("SetProductConfig", "s1", wrongServer).get().result);
    EXPECT_TRUE(CoreControl::CallsOf("PxServicesRouter::SetProductConfig").empty());
}

// Refused, such a configuration must leave the one in force as it is.
TEST(LoginLogout, SetProductConfigRefusesAMissingConfigurationAndTextsTooLongToReadBack) {
    HostUiThread host;
    host.Start();
    Json::Value kept;
    kept["ProductConfig"]["oauth2clientid"] = "client-0";
    ASSERT_TRUE(host.Send("SetProductConfig", "s1", kept).get().result);
    CoreControl::ClearCalls();

    Json::Value nullConfig;
    nullConfig["ProductConfig"] = Json::Value();
    Json::Value longest;
    longest["ProductConfig"]["productBuildId"] = std::string(255, 'b');
    const struct {
        const char* name;
        Json::Value body;
        bool accepted;
    } cases[] = {
        {"no body", Json::Value(), false},
        {"no member", Json::Value(Json::objectValue), false},
        {"a null member", nullConfig, false},
        {"a text of 256 bytes",
         [] {
             Json::Value body;
             body["ProductConfig"]["oauth2tokenscope"] = std::string(256, 's');
             return body;
         }(),
         false},
        {"a text of 255 bytes", longest, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AsyncOutcome outcome = host.Send("SetProductConfig", "s1", c.body).get();
        EXPECT_EQ(outcome.result, c.accepted);
        EXPECT_EQ(outcome.response["status"], c.accepted ? 1000 : 3004);
    }
    EXPECT_EQ(CoreControl::CallsOf("PxServicesRouter::SetProductConfig").size(), 1u);
    ProductConfig config;
    ASSERT_EQ(PxServicesRouter::GetInstanceEx()->GetProductConfig(L"s1", 0, config), PxSuccess);
    Json::Value readBack;
    ProductConfigToJson(0, config, readBack);
    EXPECT_EQ(readBack["productBuildId"], std::string(255, 'b'));
}

TEST(LoginLogout, StopAnswersTheWaiterOfAnOpenLoginWithFailure) {
    HostUiThread host;
    host.Start();
    auto login = host.Send("Login", "s1");
    ASSERT_TRUE(HostUiThread::WaitUntil([] { return CoreControl::IsModelessLoginOpen(); }));
    host.manager->Stop();
    // An interactive Login has no practical limit: left unanswered, its handler thread would
    // keep the request server from stopping.
    ASSERT_TRUE(IsReady(login, 1s));
    EXPECT_FALSE(login.get().result);
    EXPECT_TRUE(login.get().response.isNull());
}

// Told "failed", the product must not find its login carried out later: however the window
// ends, it is closed, and with failure.
TEST(LoginLogout, ALoginAnsweredWithFailureWhileItsWindowIsOpenIsClosedWithFailureWhenItEnds) {
    const struct {
        const char* name;
        bool atStop;
        PxErrorCode finish;
    } cases[] = {
        {"given up by its waiter, then signed in", false, PxSuccess},
        {"given up by its waiter, then failed", false, 2005},
        {"answered at Stop, then signed in", true, PxSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostUiThread host;
        host.Start();
        Json::Value body;
        body["UserName"] = "someone";
        body["Password"] = "secret";
        auto login = host.Send("Login", "s1", body);
        ASSERT_TRUE(HostUiThread::WaitUntil([] { return CoreControl::IsModelessLoginOpen(); }));
        // The window opens before the handler that opened it has returned; only then is the
        // request no longer its handler's to answer.
        std::shared_ptr<AsyncRequest> request;
        ASSERT_TRUE(HostUiThread::WaitUntil([&] {
            return host.manager->Queue().WithState([&request](RequestQueue::State& state) {
                request = state.loginInProgress;
                return request && state.executing != request;
            });
        }));
        if (c.atStop) {
            host.manager->Stop();
        } else {
            ASSERT_TRUE(host.manager->Queue().Withdraw(request));
        }
        ASSERT_TRUE(IsReady(login, 5s));
        EXPECT_FALSE(login.get().result);
        EXPECT_TRUE(login.get().response.isNull());

        ASSERT_TRUE(CoreControl::FinishModelessLogin(c.finish, L"first", L"dialog"));
        ASSERT_TRUE(
            HostUiThread::WaitUntil([] { return !CoreControl::CallsOf("PxServicesRouter::CloseDialog").empty(); }));
        EXPECT_EQ(CloseDialogCodes(), std::vector<int>{PxGeneralFailure});
        EXPECT_EQ(CoreControl::CallsOf("PxServicesRouter::CloseDialog")[0].arguments["text"], "dialog");
    }
}

// Calls Stop from the identity core's notification, on the thread that runs the login.
class StopOnLogin : public IObserver {
public:
    explicit StopOnLogin(RequestManager& manager) : manager(manager) {}
    void OnLoggedIn(const int&) override { manager.Stop(); }
    void OnLoggedOut(const int&) override {}
    void OnTokenRefreshed(const int&) override {}
    void OnServerChanged(const int&) override {}
    void OnTokenAvailable(const int&) override {}
    void OnAccountCreated() override {}
    bool OnAboutToLogout() override { return true; }
    void OnLoggingOut() override {}

private:
    RequestManager& manager;
};

TEST(LoginLogout, ALoginRunningWhenStopRunsGetsItsTrueAnswerAndNoneOpensAfterStop) {
    HostUiThread host;
    host.Start();
    LoginsSignInAtOnce();
    StopOnLogin stopper(*host.manager);
    PxServicesMgr::GetInstance()->AddObserver(&stopper);
    const AsyncOutcome running = host.Send("Login", "s1").get();
    PxServicesMgr::GetInstance()->RemoveObserver(&stopper);
    // The login signed the user in while Stop ran: that is its answer.
    EXPECT_TRUE(running.result);
    EXPECT_EQ(running.response["status"], PxSuccess);
    EXPECT_TRUE(CoreControl::SignedInUser().has_value());

    // A Login that the UI thread took before Stop but starts only after it.
    CoreControl::SignOut();
    CoreControl::SetModelessLoginAnswer(CoreControl::ModelessLoginAnswer{});
    auto late = std::make_shared<AsyncRequest>();
    late->name = "Login";
    late->identitySessionId = "s2";
    HandleLogin(host.manager->Services(), host.manager, late);
    EXPECT_FALSE(CoreControl::IsModelessLoginOpen());
    EXPECT_TRUE(late->done);
    EXPECT_FALSE(late->result);
    EXPECT_EQ(CoreControl::CallsOf("WebServicesUIPrivate::LoginModeless").size(), 1u);
}

TEST(LoginLogout, ALoginWindowThatOutlivesTheServerFindsNothingToCallBack) {
    CoreControl::Reset();
    auto manager = std::make_shared<RequestManager>("Server", "EventServer");
    auto dispatcher = std::make_shared<HostUiDispatcher>();
    HostWindow window;
    dispatcher->window = &window;
    manager->Queue().SetHostUiDispatcher(dispatcher);
    auto request = std::make_shared<AsyncRequest>();
    request->name = "Login";
    request->identitySessionId = "s1";
    HandleLogin(manager->Services(), manager, request);
    ASSERT_TRUE(CoreControl::IsModelessLoginOpen());

    manager->Stop();
    manager.reset();
    EXPECT_TRUE(CoreControl::ShowModelessLoginErrorDialog());
    EXPECT_TRUE(CoreControl::FinishModelessLogin(PxSuccess));
    EXPECT_TRUE(dispatcher->queue.empty());
    // Stop answered the login with failure; the late callback changed nothing.
    EXPECT_TRUE(request->done);
    EXPECT_FALSE(request->result);
    EXPECT_TRUE(request->response.isNull());
}

TEST(LoginLogoutSlow, ALoginWithCredentialsNotFinishedInTwoMinutesRaisesTheTimeoutEvent) {
    HostUiThread host;
    host.Start();
    Json::Value body;
    body["UserName"] = "someone";
    body["Password"] = "secret";
    const AsyncOutcome outcome = host.Send("Login", "s1", body).get();
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.response.isNull());
    EXPECT_GE(outcome.waited, 120s);
    const auto events = CoreControl::CallsOf("InternalHandler::RaiseEvent");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].arguments["session"], "s1");
    EXPECT_EQ(events[0].arguments["event"], 19);
}

}  // namespace
