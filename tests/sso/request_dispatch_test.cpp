#include "sso/request_manager.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PxServicesCore/standin_control.h"
#include "foundation/json_text.h"
#include "sso/message_codec.h"
#include "sso/request_handler.h"
#include "support/log_capture.h"
#include "support/signed_request.h"

namespace {

using namespace Corvanta::PellixServices;
namespace Core = Corvanta::PellixServices::CoreControl;

struct Answer {
    bool result = false;
    std::string text;
    std::string key;
    Json::Value envelope;
};

class RequestDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        Core::Reset();
        manager = std::make_shared<RequestManager>("Requests", "Events");
    }

    // A session as a Handshake would have made it, for this test process.
    std::shared_ptr<ConnectedClient> AddClient(const std::string& sessionId) {
        auto client = std::make_shared<ConnectedClient>();
        client->identitySessionId = sessionId;
        client->pid = getpid();
        client->productName = "Tester";
        client->executableFile = "/opt/apps/" + PxIpcTest::ThisExecutableName();
        client->pluginVersion = "1.2.3";
        client->sessionId = sessionId;
        manager->Sessions().Clients()[sessionId] = client;
        return client;
    }

    Answer Send(const std::vector<char>& request, bool wantsReply = true) {
        Answer answer;
        std::vector<char> response;
        answer.result = manager->HandleRequest(request, wantsReply, response, answer.key);
        answer.text.assign(response.begin(), response.end());
        if (!answer.text.empty()) {
            EXPECT_TRUE(ParseJson(answer.text, answer.envelope)) << answer.text;
        }
        return answer;
    }

    Answer Send(const std::string& name, const std::string& sessionId, const Json::Value& body = Json::Value(),
                bool wantsReply = true) {
        return Send(PxIpcTest::RequestBytes(name, sessionId, body), wantsReply);
    }

    int InFlight(const std::string& name) { return manager->InFlight().Get(name, 0); }

    PxIpcTest::ScopedLogCapture log{"trace"};
    std::shared_ptr<RequestManager> manager;
};

TEST_F(RequestDispatch, SessionErrorsAnswerWithTheirMessageAndAreNotCounted) {
    manager->Sessions().Clients()["77"] = nullptr;
    const struct {
        std::string sessionId;
        std::string message;
    } cases[] = {
        {"", "No session id"},
        {"424242", "Unknown session id 424242"},
        {"77", "Internal error. Can't find object for the session id 77."},
    };
    for (const auto& c : cases) {
        const Answer answer = Send("GetProductInformation", c.sessionId);
        EXPECT_FALSE(answer.result) << c.sessionId;
        EXPECT_EQ(answer.envelope["Result"], false) << c.sessionId;
        EXPECT_EQ(answer.envelope["Type"], "response");
        Json::Value expected(Json::objectValue);
        expected["ErrorMessage"] = c.message;
        EXPECT_EQ(answer.envelope["Body"], expected) << c.sessionId;
        EXPECT_TRUE(answer.key.empty());
        EXPECT_TRUE(log.Contains("[error] Invalid request GetProductInformation received: " + c.message));
    }
    EXPECT_TRUE(manager->InFlight().IsEmpty());
}

TEST_F(RequestDispatch, GetProductInformationAnswersTrueWithAnEmptyBody) {
    AddClient("501");
    const Answer answer = Send("GetProductInformation", "501");
    EXPECT_TRUE(answer.result);
    std::string expected;
    EncodeResponse(true, Json::Value(), expected);
    EXPECT_EQ(answer.text, expected);
    EXPECT_TRUE(log.Contains("[info] Request GetProductInformation received from product " +
                             PxIpcTest::ThisExecutableName() + ":Tester:" + std::to_string(getpid()) + ":501"));
    EXPECT_TRUE(log.Contains("[info] Request GetProductInformation finished from product " +
                             PxIpcTest::ThisExecutableName() + ":Tester:" + std::to_string(getpid()) + ":501"));
}

TEST_F(RequestDispatch, NamesMatchExactlySoOtherSpellingsAreUnknown) {
    AddClient("502");
    for (const std::string name :
         {"getProductInformation", "GETPRODUCTINFORMATION", "GetProductInformation ", " GetProductInformation"}) {
        const Answer answer = Send(name, "502");
        EXPECT_FALSE(answer.result) << name;
        EXPECT_EQ(answer.envelope["Body"]["status"], 3071) << name;
        EXPECT_EQ(answer.envelope["Body"].size(), 1u) << name;
        EXPECT_TRUE(log.Contains("[warning] Unknown request '" + name + "' received from product 502:" +
                                 PxIpcTest::ThisExecutableName() + ":" + std::to_string(getpid()) + ":502"))
            << name;
        // Unknown names are counted like any request, so the transport counts them out.
        EXPECT_EQ(answer.key, name);
    }
}

TEST_F(RequestDispatch, UninitialisedIdentityCoreGetsNoResponseBody) {
    AddClient("503");
    Core::SetInitialized(false);
    const Answer answer = Send("GetProductInformation", "503");
    EXPECT_FALSE(answer.result);
    EXPECT_TRUE(answer.text.empty());
    EXPECT_TRUE(answer.key.empty());
    EXPECT_FALSE(log.Contains("GetProductInformation"));
}

TEST_F(RequestDispatch, DecodeFailuresAreLoggedWithSecretsMasked) {
    Json::Value body(Json::objectValue);
    body["UserName"] = "someone";
    body["Password"] = "hunter2-secret";
    body["Others"]["AccessToken"] = "token-secret";
    const Answer stale = Send(PxIpcTest::RequestBytes("Login", "", body, PxIpcTest::NowSeconds() - 600));
    EXPECT_FALSE(stale.result);
    EXPECT_TRUE(stale.text.empty());
    EXPECT_TRUE(log.Contains("[error] Failed to decode request Login: Timestamp verification failed."));
    EXPECT_TRUE(log.Contains("\"UserName\" : \"someone\""));

    const std::string broken = R"({"Payload": {"MessageId": "Login", "Body": {"Password": "hunter2-secret")";
    const Answer unparsed = Send(std::vector<char>(broken.begin(), broken.end()));
    EXPECT_FALSE(unparsed.result);
    EXPECT_TRUE(unparsed.text.empty());
    EXPECT_TRUE(
        log.Contains("[error] Failed to decode request : Failed to convert string to json. Json is invalid. Request:"));

    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

// A product decides how long its request is; the lines that show it are cut, secrets masked.
TEST_F(RequestDispatch, LinesShowingARequestAreCutWithSecretsMasked) {
    AddClient("504");
    Json::Value body(Json::objectValue);
    body["Password"] = "hunter2-secret";
    for (int i = 0; i < 5000; ++i) body["Padding"].append("padding padding padding");
    body["ProductConfig"]["oauth2clientid"] = "client";
    body["UserName"] = "someone";
    body["password"] = "hunter3-secret";
    const struct {
        const char* line;
        std::vector<char> request;
    } cases[] = {
        {"[error] Failed to decode request Login: Timestamp verification failed.",
         PxIpcTest::RequestBytes("Login", "", body, PxIpcTest::NowSeconds() - 600)},
        {"[info] Handling request SetProductConfig asynchronously from product",
         PxIpcTest::RequestBytes("SetProductConfig", "504", body)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Send(c.request, false);
        EXPECT_TRUE(log.Contains(c.line));
    }
    EXPECT_LT(PxIpcTest::LongestLogRecord(log.File()), 4096u);
    EXPECT_EQ(log.Count("... <truncated>"), 2u);
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

// A product also chooses its names, ids and paths, of any length and not always UTF-8; every
// line that shows one is cut, whatever it is written into.
TEST_F(RequestDispatch, LinesShowingTextsAProductChoseAreCut) {
    const std::string longText(50000, 'n');
    // A session of this process, so that it is kept, whose product names the given texts.
    const auto handshake = [this](const std::string& productName, const std::string& directory) {
        Json::Value body(Json::objectValue);
        body["Pid"] = static_cast<Json::Int64>(getpid());
        body["ProductName"] = productName;
        body["ExecutableFile"] = "/" + directory + "/" + PxIpcTest::ThisExecutableName();
        Json::Value response;
        EXPECT_TRUE(manager->Sessions().HandleHandshake(body, response));
        return response["SessionId"].asString();
    };
    const struct {
        const char* text;
        const char* line;
        std::function<void()> send;
    } cases[] = {
        {"MessageId of a stale request", "[error] Failed to decode request nnnn",
         [&] { Send(PxIpcTest::RequestBytes(longText, "", Json::Value(), PxIpcTest::NowSeconds() - 600)); }},
        {"MessageId without a session", "[error] Invalid request nnnn",
         [&] { Send(PxIpcTest::RequestBytes(longText, "")); }},
        {"SessionId", "[error] Invalid request GetProductInformation received: Unknown session id nnnn",
         [&] { Send("GetProductInformation", longText); }},
        {"ProductName and ExecutableFile", "[error] Client binary not signed with valid Corvanta certificate",
         [&] { Send("HeartBeat", handshake(longText, longText)); }},
        {"ProductName that is not UTF-8", "[info] Request HeartBeat received from product",
         [&] { Send("HeartBeat", handshake(std::string(50000, '\xFF'), "opt")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t cutBefore = log.Count("... <truncated>");
        c.send();
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_GT(log.Count("... <truncated>"), cutBefore);
    }
    EXPECT_LT(PxIpcTest::LongestLogRecord(log.File()), 4096u);
}

TEST_F(RequestDispatch, OverlappingRequestsOfOneNameAreCountedUntilTheLastFinishes) {
    AddClient("504");
    int drained = 0;
    manager->SetAutoQuiterBack([&drained] { ++drained; });
    RequestHandler handler(manager);

    const Answer first = Send("GetProductInformation", "504");
    const Answer second = Send("GetProductInformation", "504");
    EXPECT_EQ(first.key, "GetProductInformation");
    EXPECT_EQ(InFlight("GetProductInformation"), 2);

    EXPECT_TRUE(handler.RequestFinished(first.key));
    EXPECT_EQ(InFlight("GetProductInformation"), 1);
    EXPECT_EQ(drained, 0);

    EXPECT_TRUE(handler.RequestFinished(second.key));
    EXPECT_FALSE(manager->InFlight().Contains("GetProductInformation"));
    EXPECT_EQ(drained, 1);
}

TEST_F(RequestDispatch, SessionRequestsAreNeverCounted) {
    AddClient("505");
    int drained = 0;
    manager->SetAutoQuiterBack([&drained] { ++drained; });
    // Sent without a reply, so that none of them waits for a host UI thread.
    for (const std::string name : {"HeartBeat", "Goodbye", "Handshake"}) {
        const Answer answer = Send(name, "505", Json::Value(), false);
        EXPECT_TRUE(answer.key.empty()) << name;
        EXPECT_FALSE(manager->InFlight().Contains(name)) << name;
    }
    EXPECT_EQ(drained, 0);
    // A Handshake has no session yet: no line names it as received from a product.
    EXPECT_FALSE(log.Contains("Request Handshake received"));
    EXPECT_FALSE(log.Contains("Request Handshake finished"));
}

// The transport counts out every request it was given a key for once its frame is finished,
// whether or not it wanted a reply.
TEST_F(RequestDispatch, RequestsWithoutReplyAreCountedOutByTheTransport) {
    AddClient("506");
    int drained = 0;
    manager->SetAutoQuiterBack([&drained] { ++drained; });
    const Answer answer = Send("GetProductInformation", "506", Json::Value(), false);
    EXPECT_EQ(answer.key, "GetProductInformation");
    EXPECT_EQ(drained, 0);
    EXPECT_TRUE(RequestHandler(manager).RequestFinished(answer.key));
    EXPECT_TRUE(manager->InFlight().IsEmpty());
    EXPECT_EQ(drained, 1);
}

TEST_F(RequestDispatch, StopDropsTheHostCallback) {
    AddClient("507");
    int drained = 0;
    manager->SetAutoQuiterBack([&drained] { ++drained; });
    const Answer answer = Send("GetProductInformation", "507");
    manager->Stop();
    RequestHandler(manager).RequestFinished(answer.key);
    EXPECT_TRUE(manager->InFlight().IsEmpty());
    EXPECT_EQ(drained, 0);
    // Stopped, the manager still answers.
    EXPECT_TRUE(Send("GetProductInformation", "507").result);
}

TEST_F(RequestDispatch, BodyOfTheWrongTypeIsAnsweredWithTheGeneralFailure) {
    AddClient("508");
    Json::Value freeze(Json::objectValue);
    freeze["ClientPid"] = "not a number";
    const struct {
        const char* name;
        Json::Value body;
    } cases[] = {
        {"FreezeSSOServerProcess", freeze},
        {"Handshake", Json::Value(Json::arrayValue)},
        {"Handshake", Json::Value("Pid")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Send(c.name, "508", c.body);
        EXPECT_FALSE(answer.result);
        EXPECT_EQ(answer.envelope["Body"]["status"], 3004);
    }
    EXPECT_FALSE(manager->Frozen());
    EXPECT_EQ(InFlight("FreezeSSOServerProcess"), 1);
    EXPECT_TRUE(manager->Queue().WithState([](RequestQueue::State& state) { return state.queued.empty(); }));
}

TEST_F(RequestDispatch, ConstructionRegistersTheServerConfigurationAndStartsIdle) {
    const int64_t before = PxIpcTest::NowSeconds();
    Core::Reset();
    manager = std::make_shared<RequestManager>("Requests", "Events");
    const int64_t after = PxIpcTest::NowSeconds();

    EXPECT_GE(manager->Sessions().IdleStart(), before);
    EXPECT_LE(manager->Sessions().IdleStart(), after);
    EXPECT_TRUE(manager->Sessions().HasNothingToDo());
    EXPECT_TRUE(manager->InFlight().IsEmpty());

    const auto calls = Core::CallsOf("PxServicesRouter::SetProductConfig");
    ASSERT_EQ(calls.size(), 3u);
    const char* clientIds[] = {"6d75504e18f91b2ca427398565dc5bf0", "9e516b8c560ac7f3f6703e6667591895",
                               "f69820039f46d191598c46a72a9b9502"};
    for (int server = 0; server < 3; ++server) {
        const Json::Value& arguments = calls[server].arguments;
        EXPECT_EQ(arguments["session"], "{DB51B4CE-591A-482F-973F-595242C6CE75}") << JsonToString(arguments);
        EXPECT_EQ(arguments["server"], server) << JsonToString(arguments);
        EXPECT_EQ(arguments["productLineName"], "CVSSO") << JsonToString(arguments);
        EXPECT_EQ(arguments["oauth2clientid"], clientIds[server]) << JsonToString(arguments);
    }
}

// Freezing parks every later handler thread for good, so it runs in a child process that
// ends without joining them.
TEST_F(RequestDispatch, WithoutARouterTheManagerStartsWithoutItsOwnConfiguration) {
    Core::Reset();
    Core::SetRouterAvailable(false);
    auto withoutRouter = std::make_shared<RequestManager>("Requests", "Events");
    EXPECT_TRUE(Core::CallsOf("PxServicesRouter::SetProductConfig").empty());
    EXPECT_TRUE(withoutRouter->Sessions().HasNothingToDo());
}

TEST_F(RequestDispatch, FreezeIsAnsweredThenEveryLaterRequestParks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AddClient("509");
            Json::Value body(Json::objectValue);
            body["ClientPid"] = 12;
            const Answer frozen = Send("FreezeSSOServerProcess", "509", body);
            if (!frozen.result || frozen.envelope["Body"] != Json::Value(Json::objectValue)) _exit(1);
            if (!log.Contains("[warning] Freezing all the IPC handler threads in this SSO process.")) _exit(2);

            auto later = std::async(std::launch::async, [this] {
                const std::string broken = "not json";
                return Send(std::vector<char>(broken.begin(), broken.end())).text;
            });
            auto valid = std::async(std::launch::async, [this] { return Send("GetProductInformation", "509").text; });
            if (later.wait_for(std::chrono::milliseconds(2500)) != std::future_status::timeout) _exit(3);
            if (valid.wait_for(std::chrono::milliseconds(10)) != std::future_status::timeout) _exit(4);
            if (!log.Contains("[warning] Freezing this thread")) _exit(5);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A session keeps what its Handshake names for as long as it lives: names and paths beyond a
// sane length are refused before anything is queued or kept.
TEST_F(RequestDispatch, AHandshakeWithANameOrPathBeyondItsBoundIsRefused) {
    const struct {
        const char* member;
        size_t length;
    } cases[] = {
        {"ProductName", 257},
        {"ProductName", 1 << 20},
        {"PxSDKPluginVersion", 257},
        {"ExecutableFile", 4097},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " of " + std::to_string(c.length) + " bytes");
        Json::Value body(Json::objectValue);
        body["Pid"] = static_cast<Json::Int64>(getpid());
        body["ProductName"] = "Product";
        body["ExecutableFile"] = "/opt/product/bin/product";
        body[c.member] = std::string(c.length, 'n');
        const Answer answer = Send("Handshake", "", body);
        EXPECT_FALSE(answer.result);
        EXPECT_EQ(answer.envelope["Body"]["status"], 3004);
    }
    EXPECT_TRUE(manager->Queue().WithState([](RequestQueue::State& state) { return state.queued.empty(); }));
    EXPECT_TRUE(manager->Sessions().Clients().IsEmpty());
}

}  // namespace
