// The request and event servers of SSOServer, driven over real loopback sockets as products
// drive them.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PxIPCServer/sso_server.h"
#include "PxServicesCore/standin_control.h"
#include "foundation/json_text.h"
#include "sso/request_manager.h"
#include "sso/sso_server_imp.h"
#include "support/eventually.h"
#include "support/frame_client.h"
#include "support/log_capture.h"
#include "support/signed_request.h"

namespace {

using namespace Corvanta::PellixServices;
namespace Core = Corvanta::PellixServices::CoreControl;
using namespace std::chrono_literals;

using PxIpcTest::Eventually;

Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

class RunningServer : public ::testing::Test {
protected:
    void SetUp() override {
        Core::Reset();
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        requestsName = "PxTest." + test + ".Requests";
        eventsName = "PxTest." + test + ".Events";
        server = std::make_unique<SSOServer>(requestsName, eventsName, "host");
        ASSERT_TRUE(server->Start(0));
        const auto requests = PxIpcTest::WaitForServerPort(requestsName);
        const auto events = PxIpcTest::WaitForServerPort(eventsName);
        ASSERT_TRUE(requests && events);
        requestPort = *requests;
        eventPort = *events;
        ASSERT_TRUE(product.Connect(requestPort));
    }

    void TearDown() override { server.reset(); }

    RequestManager& Manager() { return *server->imp->requestManager; }

    void AddClient(const std::string& sessionId) {
        auto client = std::make_shared<ConnectedClient>();
        client->identitySessionId = client->sessionId = sessionId;
        client->pid = getpid();
        client->productName = "Tester";
        client->executableFile = "C:\\Apps\\" + PxIpcTest::ThisExecutableName();
        Manager().Sessions().Clients()[sessionId] = client;
    }

    // The response envelope to a request, or null when the frame carried nothing.
    Json::Value Ask(const std::string& name, const std::string& sessionId, const Json::Value& body = {}) {
        const auto frame = product.Exchange(PxIpcTest::RequestText(name, sessionId, body));
        EXPECT_TRUE(frame) << name;
        if (!frame || frame->message.empty()) return Json::Value();
        return Parse(frame->message);
    }

    // Waits until the event server has accepted this many connections.
    bool EventClientsConnected(int count) {
        return Eventually([&] {
            for (const auto& line : log.Lines()) {
                if (line.find("EventServer:" + eventsName + ":") != std::string::npos &&
                    line.find("Client connected. " + std::to_string(count) + " client(s)") != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

    PxIpcTest::ScopedLogCapture log{"trace"};
    std::string requestsName;
    std::string eventsName;
    std::unique_ptr<SSOServer> server;
    uint32_t requestPort = 0;
    uint32_t eventPort = 0;
    PxIpcTest::FrameClient product;
};

TEST_F(RunningServer, SessionErrorsAreAnsweredWithTheirMessage) {
    const struct {
        std::string sessionId;
        std::string message;
    } cases[] = {{"", "No session id"}, {"31337", "Unknown session id 31337"}};
    for (const auto& c : cases) {
        const Json::Value answer = Ask("GetProductInformation", c.sessionId);
        EXPECT_EQ(answer["Type"], "response");
        EXPECT_EQ(answer["Result"], false);
        Json::Value body(Json::objectValue);
        body["ErrorMessage"] = c.message;
        EXPECT_EQ(answer["Body"], body);
    }
}

TEST_F(RunningServer, GetProductInformationAndItsMisspellings) {
    AddClient("1201");
    const Json::Value answer = Ask("GetProductInformation", "1201");
    EXPECT_EQ(answer["Result"], true);
    EXPECT_EQ(answer["Body"], Json::Value(Json::objectValue));

    const Json::Value unknown = Ask("getproductinformation", "1201");
    EXPECT_EQ(unknown["Result"], false);
    EXPECT_EQ(unknown["Body"]["status"], 3071);
    EXPECT_TRUE(log.Contains("[warning] Unknown request 'getproductinformation' received from product 1201:" +
                             PxIpcTest::ThisExecutableName() + ":" + std::to_string(getpid()) + ":1201"));
}

TEST_F(RunningServer, UninitialisedIdentityCoreAnswersAnEmptyFrame) {
    AddClient("1202");
    Core::SetInitialized(false);
    const auto frame = product.Exchange(PxIpcTest::RequestText("GetProductInformation", "1202"));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->flag, 0u);
    EXPECT_TRUE(frame->message.empty());
}

TEST_F(RunningServer, RefusedRequestGetsAnEmptyFrameAndAMaskedErrorLine) {
    Json::Value body(Json::objectValue);
    body["UserName"] = "someone";
    body["Password"] = "do-not-log-me";
    const auto frame = product.Exchange(PxIpcTest::RequestText("Login", "", body, PxIpcTest::NowSeconds() - 3600));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->message.empty());
    EXPECT_TRUE(log.Contains("[error] Failed to decode request Login: Timestamp verification failed."));
    EXPECT_TRUE(log.Contains("\"UserName\" : \"someone\""));
    EXPECT_FALSE(log.Contains("do-not-log-me"));
}

TEST_F(RunningServer, HostHearsWhenTheLastRequestIsAnswered) {
    AddClient("1203");
    std::atomic<int> drained{0};
    server->SetAutoQuiterBackCallback([&drained] { ++drained; });
    EXPECT_EQ(Ask("GetProductInformation", "1203")["Result"], true);
    EXPECT_TRUE(Eventually([&] { return drained.load() == 1; }));
    EXPECT_TRUE(Manager().InFlight().IsEmpty());
    EXPECT_EQ(server->CheckRequestStatus(), 0u);
}

TEST_F(RunningServer, BodyMemberOfTheWrongTypeIsAnsweredAndCountedOut) {
    AddClient("1205");
    std::atomic<int> drained{0};
    server->SetAutoQuiterBackCallback([&drained] { ++drained; });
    Json::Value body(Json::objectValue);
    body["ClientPid"] = Json::Value(Json::arrayValue);
    const Json::Value answer = Ask("FreezeSSOServerProcess", "1205", body);
    EXPECT_EQ(answer["Result"], false);
    EXPECT_EQ(answer["Body"]["status"], 3004);
    EXPECT_TRUE(Eventually([&] { return drained.load() == 1; }));
    EXPECT_TRUE(Manager().InFlight().IsEmpty());
    EXPECT_FALSE(Manager().Frozen());

    // The connection goes on serving.
    EXPECT_EQ(Ask("GetProductInformation", "1205")["Result"], true);
}

TEST_F(RunningServer, IdentityEventsReachEveryPollingProduct) {
    PxIpcTest::FrameClient first;
    PxIpcTest::FrameClient second;
    ASSERT_TRUE(first.Connect(eventPort));
    ASSERT_TRUE(second.Connect(eventPort));
    ASSERT_TRUE(EventClientsConnected(2));

    EXPECT_EQ(Core::Notify(Core::Notification::LoggedIn, 1000), 1u);
    const std::string loggedIn =
        "{\n\t\"Body\" : \n\t{\n\t\t\"status\" : 1000\n\t},\n\t\"MessageId\" : \"LoggedIn\",\n\t\"Type\" : "
        "\"event\"\n}";
    for (auto* client : {&first, &second}) {
        const auto frame = client->Poll();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->flag, 0u);
        EXPECT_EQ(frame->message, loggedIn);
    }
    EXPECT_TRUE(log.Contains("[info] Sending PxServices event LoggedIn to all clients"));

    Core::Notify(Core::Notification::AccountCreated);
    Core::Notify(Core::Notification::ConsumerTokenAvailable, 1000, nullptr);
    Core::Notify(Core::Notification::ConsumerTokenRefreshed, 3004, L"consumer-\u00e9");
    const auto created = first.Poll();
    const auto available = first.Poll();
    const auto refreshed = first.Poll();
    ASSERT_TRUE(created && available && refreshed);
    EXPECT_EQ(created->message,
              "{\n\t\"Body\" : {},\n\t\"MessageId\" : \"AccountCreated\",\n\t\"Type\" : \"event\"\n}");
    EXPECT_EQ(Parse(available->message)["MessageId"], "TokenAvailable");
    EXPECT_NE(available->message.find("\t\t\"ConsumerKey\" : \"\",\n"), std::string::npos) << available->message;
    EXPECT_EQ(Parse(refreshed->message)["Body"]["ConsumerKey"], "consumer-\xc3\xa9");
    EXPECT_EQ(Parse(refreshed->message)["Body"]["status"], 3004);
}

TEST_F(RunningServer, EveryObserverOperationPublishesItsOwnEvent) {
    PxIpcTest::FrameClient client;
    ASSERT_TRUE(client.Connect(eventPort));
    ASSERT_TRUE(EventClientsConnected(1));
    const auto status = [](int code) {
        Json::Value body(Json::objectValue);
        body["status"] = code;
        return body;
    };
    const auto consumer = [&](const char* key, int code) {
        Json::Value body = status(code);
        body["ConsumerKey"] = key;
        return body;
    };
    SSOServerImp& observer = *server->imp;
    const struct {
        std::function<void()> notify;
        const char* name;
        Json::Value body;
    } cases[] = {
        {[&] { observer.OnLoggedIn(1001); }, "LoggedIn", status(1001)},
        {[&] { observer.OnLoggedOut(1002); }, "LoggedOut", status(1002)},
        {[&] { observer.OnTokenRefreshed(1003); }, "TokenRefreshed", status(1003)},
        {[&] { observer.OnServerChanged(1004); }, "ServerChanged", status(1004)},
        {[&] { observer.OnTokenAvailable(-5); }, "TokenAvailable", status(-5)},
        {[&] { observer.OnAccountCreated(); }, "AccountCreated", Json::Value(Json::objectValue)},
        {[&] { EXPECT_TRUE(observer.OnAboutToLogout()); }, "AboutToLogout", Json::Value(Json::objectValue)},
        {[&] { observer.OnLoggingOut(); }, "LoggingOut", Json::Value(Json::objectValue)},
        {[&] { observer.OnLoginDialogTimeout(); }, "LoginDialogTimeoutInPxIPCServer", Json::Value(Json::objectValue)},
        {[&] { observer.OnConsumerTokenAvailable(L"key-a", 1005); }, "TokenAvailable", consumer("key-a", 1005)},
        {[&] { observer.OnConsumerTokenRefreshed(L"key-b", 1006); }, "TokenRefreshed", consumer("key-b", 1006)},
    };
    for (const auto& c : cases) {
        c.notify();
        const auto frame = client.Poll();
        ASSERT_TRUE(frame) << c.name;
        const Json::Value event = Parse(frame->message);
        EXPECT_EQ(event["Type"], "event") << c.name;
        EXPECT_EQ(event["MessageId"], c.name);
        EXPECT_EQ(event["Body"], c.body) << c.name;
    }
}

TEST_F(RunningServer, EventsWithoutProductsAreRetriedThenReported) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->imp->OnAboutToLogout());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
    EXPECT_EQ(server->imp->PostEvent("Custom", Json::Value()), 103);
    EXPECT_EQ(server->imp->OnOtherNotification(7, L"text"), 0);
}

TEST_F(RunningServer, LongEventNamesAreCutInTheLogButSentWhole) {
    PxIpcTest::FrameClient client;
    ASSERT_TRUE(client.Connect(eventPort));
    ASSERT_TRUE(EventClientsConnected(1));
    const std::string name(200, 'N');
    EXPECT_EQ(server->imp->PostEvent(name, Json::Value()), 0);
    const auto frame = client.Poll();
    ASSERT_TRUE(frame);
    EXPECT_EQ(Parse(frame->message)["MessageId"], name);

    const std::string logged = "Sending PxServices event " + name.substr(0, 127 - 25);
    bool found = false;
    for (const auto& line : log.Lines()) {
        const size_t at = line.find("Sending PxServices event ");
        if (at != std::string::npos) {
            EXPECT_EQ(line.substr(at), logged);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// Freezing parks the handler threads for good, so the server runs in a child process that
// ends without stopping it.
TEST_F(RunningServer, AfterFreezeNoRequestIsAnsweredAnyMore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AddClient("1204");
            Json::Value body(Json::objectValue);
            body["ClientPid"] = 4;
            const Json::Value frozen = Ask("FreezeSSOServerProcess", "1204", body);
            if (frozen["Result"] != true || frozen["Body"] != Json::Value(Json::objectValue)) _exit(1);

            PxIpcTest::FrameClient other;
            if (!other.Connect(requestPort)) _exit(2);
            if (!product.Send(PxIpcTest::RequestText("GetProductInformation", "1204"))) _exit(3);
            if (!other.Send("this is not JSON")) _exit(4);
            if (product.Receive(2500ms) || other.Receive(100ms)) _exit(5);
            if (!log.Contains("[warning] Freezing this thread")) _exit(6);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
