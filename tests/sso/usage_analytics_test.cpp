#include "sso/usage_analytics.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "PxServicesCore/standin_control.h"
#include "foundation/json_text.h"
#include "sso/host_ui_thread.h"
#include "sso/request_manager.h"
#include "support/child_process.h"
#include "support/signed_request.h"

namespace {

using namespace Corvanta::PellixServices;
using namespace std::chrono_literals;
using PxIpcTest::HostUiThread;

const std::string kCommandLine = "TELM func TrackComponentEventCommand return code: ";
const std::string kProductLine = "TELM func PostEventProduct return code: ";

std::shared_ptr<ConnectedClient> MakeClient(const std::string& sessionId, const std::string& executable,
                                            const std::string& version = "1.2.3") {
    auto client = std::make_shared<ConnectedClient>();
    client->identitySessionId = sessionId;
    client->sessionId = sessionId;
    client->pid = getpid();
    client->productName = "Tester";
    client->executableFile = executable;
    client->pluginVersion = version;
    return client;
}

Json::Value LiveProduct() {
    Json::Value body;
    body["Pid"] = static_cast<Json::Int64>(getpid());
    body["ProductName"] = "Product";
    body["ExecutableFile"] = std::filesystem::read_symlink("/proc/self/exe").string();
    body["PxSDKPluginVersion"] = " 2..1 ";
    body["SupportBothLocalAndAdmin"] = true;
    return body;
}

TEST(UsageAnalytics, VersionsAreSplitAtDotsTrimmedAndEmptyPartsDropped) {
    const struct {
        std::string text;
        std::vector<std::string> parts;
    } cases[] = {
        {"", {}},
        {"1.2.3.4", {"1", "2", "3", "4"}},
        {" 1.16. .5 ", {"1", "16", "5"}},
        {"2..1", {"2", "1"}},
        {"\t3\r.\v4\f.\n", {"3", "4"}},
        {"...", {}},
        {"1 beta.2", {"1 beta", "2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitVersion(c.text), c.parts) << "'" << c.text << "'";
    }
}

TEST(UsageAnalytics, TheExecutableNameIsTheLastComponentOfAWindowsOrPosixPath) {
    const struct {
        std::string path;
        std::string name;
    } cases[] = {
        {"C:\\Apps\\Tool.exe", "Tool.exe"},          {"C:/a/one.exe", "one.exe"}, {"C:one.exe", "one.exe"},
        {"/opt/apps/tester.bin", "tester.bin"},      {"two.exe", "two.exe"},      {"C:\\Apps\\", ""},
        {"D:\\Programme\\Bücher.exe", "Bücher.exe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExecutableFileName(c.path), c.name) << c.path;
    }
}

// Product events: the sessions in clients after each change, in session-id order.
TEST(UsageAnalytics, ConnectAndDisconnectReportTheSessionsInClientsAfterTheChange) {
    HostUiThread host;
    auto two = MakeClient("200", "two.exe", "9.9");
    auto one = MakeClient("100", "C:/a/one.exe", "2..1");
    one->pid = 4321;
    one->supportBothLocalAndAdmin = true;

    ASSERT_TRUE(host.manager->Sessions().OnClientConnected(two));
    ASSERT_TRUE(host.manager->Sessions().OnClientConnected(one));
    ASSERT_TRUE(host.manager->Sessions().OnClientDisconnected(one));
    ASSERT_TRUE(host.manager->Sessions().OnClientDisconnected(two));

    const auto events = CoreControl::ProductEvents();
    ASSERT_EQ(events.size(), 4u);
    const struct {
        std::string executableName;
        std::string version;
        int64_t pid;
        bool connected;
        bool supportBoth;
        int64_t count;
        std::string executables;
    } expected[] = {
        {"two.exe", "9.9", getpid(), true, false, 1, "two.exe "},
        {"one.exe", "2..1", 4321, true, true, 2, "one.exe two.exe "},
        {"one.exe", "2..1", 4321, false, true, 1, "two.exe "},
        {"two.exe", "9.9", getpid(), false, false, 0, ""},
    };
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& event = *events[i];
        const auto& e = expected[i];
        EXPECT_EQ(event.executableName, e.executableName) << i;
        EXPECT_EQ(event.componentVersion, e.version) << i;
        EXPECT_EQ(event.productProcessId, e.pid) << i;
        EXPECT_EQ(event.isConnected, e.connected) << i;
        EXPECT_EQ(event.supportBothLocalAndAdmin, e.supportBoth) << i;
        EXPECT_EQ(event.connectedCount, e.count) << i;
        EXPECT_EQ(event.connectedExecutables, e.executables) << i;
        EXPECT_EQ(event.timestamp, -1) << i;
        EXPECT_EQ(event.isTestEvent, "False") << i;
    }
    EXPECT_TRUE(host.log.Contains("[info] " + kProductLine + "1000"));
}

TEST(UsageAnalytics, NoProductEventWithoutARegistrationOrAnExecutable) {
    HostUiThread host;
    // The identity core refuses the product: the session stays, unreported.
    CoreControl::SetAnswer("InternalHandler::AddProduct", false);
    EXPECT_TRUE(host.manager->Sessions().OnClientConnected(MakeClient("1", "refused.exe")));
    CoreControl::ClearAnswer("InternalHandler::AddProduct");

    // A session without an executable is never reported.
    const auto blank = MakeClient("2", "");
    EXPECT_TRUE(host.manager->Sessions().OnClientConnected(blank));
    EXPECT_TRUE(host.manager->Sessions().OnClientDisconnected(blank));

    // Kept during a login, then an unregistration that the core refuses.
    const auto kept = MakeClient("3", "kept.exe");
    EXPECT_TRUE(host.manager->Sessions().OnClientConnected(kept));
    CoreControl::SetAnswer("InternalHandler::GetProductState", 16);
    EXPECT_TRUE(host.manager->Sessions().OnClientDisconnected(kept));
    CoreControl::ClearAnswer("InternalHandler::GetProductState");
    CoreControl::SetAnswer("InternalHandler::RemoveProduct", false);
    EXPECT_TRUE(host.manager->Sessions().OnClientDisconnected(kept));
    EXPECT_FALSE(host.manager->Sessions().Clients().Contains("3"));

    const auto events = CoreControl::ProductEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->executableName, "kept.exe");
    EXPECT_TRUE(events[0]->isConnected);
}

TEST(UsageAnalytics, TheManagersAnswerToAProductEventIsOnlyLogged) {
    HostUiThread host;
    CoreControl::SetAnswer("TELMManager::TrackComponentEventProduct", 3000);
    EXPECT_TRUE(host.manager->Sessions().OnClientConnected(MakeClient("5", "five.exe")));
    EXPECT_TRUE(host.manager->Sessions().Clients().Contains("5"));
    EXPECT_EQ(CoreControl::ProductEvents().size(), 1u);
    EXPECT_TRUE(host.log.Contains("[info] " + kProductLine + "3000"));
}

TEST(UsageAnalytics, HandshakeAndGoodbyeOnTheUiThreadReportTheSession) {
    HostUiThread host;
    host.Start();
    Json::Value incomplete = LiveProduct();
    incomplete.removeMember("ExecutableFile");
    EXPECT_FALSE(host.Send("Handshake", "", incomplete).get().result);
    EXPECT_TRUE(CoreControl::ProductEvents().empty());

    const PxIpcTest::AsyncOutcome hello = host.Send("Handshake", "", LiveProduct()).get();
    ASSERT_TRUE(hello.result);
    const std::string id = hello.response["SessionId"].asString();
    EXPECT_TRUE(host.Send("Goodbye", id).get().result);

    const auto events = CoreControl::ProductEvents();
    ASSERT_EQ(events.size(), 2u);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_TRUE(events[0]->isConnected);
    EXPECT_EQ(events[0]->executableName, self);
    EXPECT_EQ(events[0]->componentVersion, " 2..1 ");
    EXPECT_EQ(events[0]->productProcessId, getpid());
    EXPECT_TRUE(events[0]->supportBothLocalAndAdmin);
    EXPECT_EQ(events[0]->connectedCount, 1);
    EXPECT_EQ(events[0]->connectedExecutables, self + " ");
    EXPECT_FALSE(events[1]->isConnected);
    EXPECT_EQ(events[1]->connectedCount, 0);
    EXPECT_EQ(events[1]->connectedExecutables, "");
}

TEST(UsageAnalytics, ADeadProductIsReportedDisconnectedByTheSweep) {
    HostUiThread host;
    auto child = PxIpcTest::ChildProcess::Spawn({"/bin/sleep", "60"});
    Json::Value body = LiveProduct();
    body["Pid"] = child.Pid();
    body["ExecutableFile"] = "/bin/sleep";
    Json::Value response;
    ASSERT_TRUE(host.manager->Sessions().HandleHandshake(body, response));
    const pid_t pid = child.Pid();
    kill(pid, SIGKILL);
    child.Reap();
    host.manager->Sessions().RemoveDeadProducts();

    const auto events = CoreControl::ProductEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1]->isConnected);
    EXPECT_EQ(events[1]->executableName, "sleep");
    EXPECT_EQ(events[1]->productProcessId, pid);
    EXPECT_EQ(events[1]->connectedCount, 0);
}

// Command events, sent by HandleRequest after the response is made.
class CommandEvents : public ::testing::Test {
protected:
    struct Answer {
        bool result = false;
        Json::Value envelope;
    };

    std::shared_ptr<ConnectedClient> AddClient(const std::string& sessionId,
                                               const std::string& executable = "C:\\Apps\\" +
                                                                               PxIpcTest::ThisExecutableName(),
                                               const std::string& version = "1.2.3") {
        auto client = MakeClient(sessionId, executable, version);
        host.manager->Sessions().Clients()[sessionId] = client;
        return client;
    }

    Answer Send(const std::string& name, const std::string& sessionId, const Json::Value& body = Json::Value()) {
        Answer answer;
        std::vector<char> response;
        std::string key;
        answer.result =
            host.manager->HandleRequest(PxIpcTest::RequestBytes(name, sessionId, body), true, response, key);
        const std::string text(response.begin(), response.end());
        EXPECT_TRUE(ParseJson(text, answer.envelope)) << name << ": " << text;
        if (!key.empty()) {
            host.manager->FinishRequest(key);
        }
        return answer;
    }

    // The only command event sent since the last call.
    std::shared_ptr<TelmEventCommand> TakeEvent() {
        const auto events = CoreControl::CommandEvents();
        EXPECT_EQ(events.size(), seen + 1);
        seen = events.size();
        return events.empty() ? std::make_shared<TelmEventCommand>() : events.back();
    }

    size_t seen = 0;
    HostUiThread host;
};

TEST_F(CommandEvents, ATrackedRequestReportsItsNameResultExecutableVersionAndStatus) {
    const struct {
        std::string version;
        std::string reported;
    } versions[] = {{" 1.16. .5 ", "1.16.5"}, {"2..1", "2.1"}, {"", ""}};
    for (const auto& v : versions) {
        AddClient("10", "C:\\Apps\\" + PxIpcTest::ThisExecutableName(), v.version);
        const Answer answer = Send("GetUserInfo", "10");
        const auto event = TakeEvent();
        EXPECT_EQ(event->commandName, "GetUserInfo");
        EXPECT_EQ(event->commandResult, answer.result);
        EXPECT_EQ(event->executableName, PxIpcTest::ThisExecutableName());
        EXPECT_EQ(event->componentVersion, v.reported) << v.version;
        EXPECT_EQ(event->category, "");
        EXPECT_EQ(event->subCategory, "");
        EXPECT_EQ(event->timestamp, -1);
        Json::Value details(Json::objectValue);
        details["ErrorCode"] = answer.envelope["Body"]["status"];
        EXPECT_EQ(event->details, details);
    }
    EXPECT_TRUE(host.log.Contains("[trace] " + kCommandLine + "1000"));

    // Without "status" in the response the details are empty; the manager's answer is
    // logged and changes nothing of the reply.
    AddClient("11");
    CoreControl::SetAnswer("TELMManager::TrackComponentEventCommand", 3000);
    const Answer answer = Send("GetProductInformation", "11");
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(answer.envelope["Result"], true);
    const auto event = TakeEvent();
    EXPECT_TRUE(event->commandResult);
    EXPECT_EQ(event->details, Json::Value(Json::objectValue));
    EXPECT_TRUE(host.log.Contains("[trace] " + kCommandLine + "3000"));
}

TEST_F(CommandEvents, NothingIsSentWithoutASessionAnExecutableOrTracking) {
    host.Start();
    // No session yet, or none known.
    ASSERT_TRUE(Send("Handshake", "", LiveProduct()).result);
    EXPECT_FALSE(Send("GetUserInfo", "999").result);
    // A session whose executable is unknown.
    AddClient("20", "");
    Send("GetUserInfo", "20");
    EXPECT_TRUE(CoreControl::CallsOf("TELMManager::IsTrackingRequiredIpcCommand").empty());

    // A name the manager does not track.
    CoreControl::SetTrackedCommands(std::set<std::string>{"Login"});
    AddClient("21");
    Send("GetUserInfo", "21");
    const auto asked = CoreControl::CallsOf("TELMManager::IsTrackingRequiredIpcCommand");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].arguments["commandName"], "GetUserInfo");

    EXPECT_TRUE(CoreControl::CommandEvents().empty());
    EXPECT_FALSE(host.log.Contains(kCommandLine));
}

TEST_F(CommandEvents, ALoginReportsItsDurationModeAndProxyState) {
    CoreControl::SignIn(CoreControl::DefaultLoginUser());
    AddClient("30");
    Json::Value withMode;
    withMode["LoginMode"] = 2;
    const struct {
        Json::Value body;
        bool proxy;
    } cases[] = {{Json::Value(), false}, {withMode, true}};
    for (const auto& c : cases) {
        if (c.proxy) {
            Json::Value proxy;
            proxy["status"] = 1000;
            CoreControl::SetAnswer("ProxyConfigHandler::GetCurrentProxyInfo", proxy);
        }
        // A valid login answers on the handler thread with 1000 and Result false.
        const Answer answer = Send("Login", "30", c.body);
        EXPECT_FALSE(answer.result);
        const auto event = TakeEvent();
        EXPECT_EQ(event->commandName, "Login");
        EXPECT_FALSE(event->commandResult);
        const Json::Value& details = event->details;
        EXPECT_EQ(details["ErrorCode"], 1000);
        ASSERT_TRUE(details["LoginDuration"].isDouble());
        EXPECT_GE(details["LoginDuration"].asDouble(), 0.0);
        EXPECT_LT(details["LoginDuration"].asDouble(), 60.0);
        EXPECT_EQ(details["IsProxyEnabled"], c.proxy ? "True" : "False");
        EXPECT_EQ(details.isMember("LoginMode"), !c.body.isNull());
        if (!c.body.isNull()) {
            EXPECT_EQ(details["LoginMode"], 2);
        }
        EXPECT_EQ(details.size(), c.body.isNull() ? 3u : 4u);
    }
}

TEST_F(CommandEvents, TheLoginDurationCoversTheWaitForTheLoginWindow) {
    host.Start();
    AddClient("31");
    CoreControl::ModelessLoginAnswer login;
    login.finish = CoreControl::ModelessLoginAnswer::Finish::AfterDelay;
    login.delay = 300ms;
    CoreControl::SetModelessLoginAnswer(login);
    const Answer answer = Send("Login", "31");
    EXPECT_TRUE(answer.result);
    const auto events = CoreControl::CommandEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->details["ErrorCode"], 1000);
    EXPECT_GE(events[0]->details["LoginDuration"].asDouble(), 0.25);
}

TEST_F(CommandEvents, ALogoutReportsItsFlagsAndFlagsThatAreNoNumberCountAsNone) {
    AddClient("40");
    const struct {
        Json::Value flags;
        int reported;
    } cases[] = {
        {2, 2}, {Json::Value(), 0}, {"abc", 0}, {Json::Value(Json::arrayValue), 0}, {true, 1},
    };
    for (const auto& c : cases) {
        Json::Value body(Json::objectValue);
        if (!c.flags.isNull()) {
            body["Flags"] = c.flags;
        }
        // Not signed in: answered on the handler thread with 3016, and the reply still goes out.
        const Answer answer = Send("Logout", "40", body);
        EXPECT_EQ(answer.envelope["Body"]["status"], 3016) << c.flags.toStyledString();
        const auto event = TakeEvent();
        Json::Value details(Json::objectValue);
        details["ErrorCode"] = 3016;
        details["DetailsFlags"] = c.reported;
        EXPECT_EQ(event->details, details) << c.flags.toStyledString();
    }
}

}  // namespace
