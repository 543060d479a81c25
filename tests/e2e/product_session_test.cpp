// A product's whole conversation with a running SSOServer, through the same product-side code
// as pxipc-client: find the server in the registry, hand-shake with a signed request, use the
// session, and see unsigned or stale requests refused.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PxIPCServer/host_window.h"
#include "PxIPCServer/sso_server.h"
#include "PxServicesCore/standin_control.h"
#include "product_client.h"
#include "request_signer.h"
#include "foundation/json_text.h"
#include "foundation/settings.h"
#include "support/code_signing.h"
#include "support/log_capture.h"
#include "support/test_environment.h"

namespace {

using namespace Corvanta::PellixServices;
using namespace PxIpcClient;
using namespace std::chrono_literals;

// The host's side: a window whose loop delivers the server's work items on a thread of its own.
class HostLoop {
public:
    HostLoop() : dispatcher(std::make_shared<HostUiDispatcher>()) {
        dispatcher->window = &window;
        thread = std::thread([this] {
            window.RunMessageLoop([this](const HostMessage& message) {
                if (message.message != HostUiWorkMessage) return;
                std::deque<HostUiWorkItem> items;
                {
                    std::lock_guard<std::mutex> guard(dispatcher->lock);
                    items.swap(dispatcher->queue);
                }
                for (const HostUiWorkItem& item : items) {
                    item.target->messageCode = static_cast<int32_t>(item.code);
                    item.target->HandleMainThreadMessage(item.text, item.flag);
                }
            });
        });
    }
    ~HostLoop() {
        window.PostQuit();
        thread.join();
    }

    HostWindow window;
    std::shared_ptr<HostUiDispatcher> dispatcher;
    std::thread thread;
};

class ProductSession : public ::testing::Test {
protected:
    void SetUp() override {
        CoreControl::Reset();
        server = std::make_unique<SSOServer>("PxTest.ProductSession.Requests",
                                             "PxTest.ProductSession.Events", "e2e-host");
        server->hostUiDispatcher = host.dispatcher;
        ASSERT_TRUE(server->Start(0));

        const auto record = WaitForServer("PxTest.ProductSession.Requests");
        ASSERT_TRUE(record) << "the request server never appeared in the registry";
        std::string error;
        ASSERT_TRUE(connection.Connect(static_cast<uint16_t>(record->port), error)) << error;
        connection.SetReceiveTimeout(30000);
        signer = RequestSigner::FromPemFile(RequestSigner::DefaultKeyPath(), error);
        ASSERT_TRUE(signer) << error;
    }

    // The two servers publish their records one after the other, each once it listens.
    static std::optional<ServerRecord> WaitForServer(const std::string& name) {
        std::optional<ServerRecord> record;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!(record = FindServer(name)) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return record;
    }

    void TearDown() override {
        connection.Close();
        server.reset();
    }

    // The parsed response, or null when the server sent an empty reply.
    Json::Value Ask(const std::string& name, const std::string& sessionId, const Json::Value& body,
                    const RequestSigner* signWith, int64_t timestamp = NowSeconds()) {
        Frame reply;
        std::string error;
        EXPECT_TRUE(connection.RoundTrip(BuildRequest(name, sessionId, body, timestamp, signWith), reply, error))
            << name << ": " << error;
        Json::Value answer;
        if (!reply.message.empty()) {
            EXPECT_TRUE(ParseJson(reply.message, answer)) << reply.message;
        }
        return answer;
    }

    PxIpcTest::ScopedTestEnvironment env;
    HostLoop host;
    std::unique_ptr<SSOServer> server;
    FrameConnection connection;
    std::unique_ptr<RequestSigner> signer;
};

TEST_F(ProductSession, HandshakeSignedWithTheShippedKeyOpensASession) {
    const Json::Value handshake = Ask("Handshake", "", HandshakeBody(ProductIdentity{}), signer.get());
    ASSERT_TRUE(handshake.isObject()) << "no answer to the signed handshake";
    EXPECT_EQ(handshake["Type"], "response");
    EXPECT_EQ(handshake["Result"], true) << JsonToString(handshake);
    const std::string sessionId = handshake["Body"]["SessionId"].asString();
    ASSERT_FALSE(sessionId.empty()) << JsonToString(handshake);

    const Json::Value info = Ask("GetProductInformation", sessionId, Json::Value(), signer.get());
    EXPECT_EQ(info["Type"], "response");
    EXPECT_FALSE(info["Body"].isMember("ErrorMessage")) << JsonToString(info);
}

TEST_F(ProductSession, UnsignedOrStaleHandshakesGetAnEmptyReply) {
    EXPECT_TRUE(Ask("Handshake", "", HandshakeBody(ProductIdentity{}), nullptr).isNull());
    EXPECT_TRUE(Ask("Handshake", "", HandshakeBody(ProductIdentity{}), signer.get(), NowSeconds() - 61).isNull());
    // The connection stays usable, and a correctly signed handshake still succeeds.
    EXPECT_EQ(Ask("Handshake", "", HandshakeBody(ProductIdentity{}), signer.get())["Result"], true);
}

TEST_F(ProductSession, EventPollsDeliverBroadcastEvents) {
    const auto record = WaitForServer("PxTest.ProductSession.Events");
    ASSERT_TRUE(record);
    FrameConnection events;
    std::string error;
    ASSERT_TRUE(events.Connect(static_cast<uint16_t>(record->port), error)) << error;
    events.SetReceiveTimeout(30000);

    Json::Value body(Json::objectValue);
    body["status"] = 1000;
    // PostEvent answers true while no product is connected to take the event.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (server->PostEvent("LoggedIn", body) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    Frame reply;
    ASSERT_TRUE(events.PollEvent(reply, error)) << error;
    EXPECT_EQ(reply.flag, 0u);
    Json::Value event;
    ASSERT_TRUE(ParseJson(reply.message, event)) << reply.message;
    EXPECT_EQ(event["Type"], "event");
    EXPECT_EQ(event["MessageId"], "LoggedIn");
    EXPECT_EQ(event["Body"], body);
}

// The pxipc-client tool itself, as a separate process: a signed handshake and a request in
// the session it opened, both printed.
TEST_F(ProductSession, ClientToolHandshakesAndAsks) {
    const std::string command = std::string(PXIPC_BINARY_DIR) +
                                "/tools/pxipc-client --server PxTest.ProductSession.Requests --handshake "
                                "--product ToolTest request GetProductInformation 2>&1";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    std::array<char, 4096> chunk;
    while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) output.append(chunk.data(), n);
    EXPECT_EQ(pclose(pipe.release()), 0) << output;

    const size_t handshake = output.find("\"SessionId\" : \"");
    ASSERT_NE(handshake, std::string::npos) << output;
    EXPECT_NE(output.find("\"Result\" : true"), std::string::npos) << output;
    // Two replies: the handshake's and the request's.
    EXPECT_NE(output.find("flag 0", output.find("flag 0") + 1), std::string::npos) << output;
    EXPECT_EQ(output.find("ErrorMessage"), std::string::npos) << output;
}

TEST_F(ProductSession, FirstHeartBeatChecksTheProductsSignedExecutable) {
    const PxIpcTest::TestCertificate root(PxIpcTest::CertificateOptions("E2E Root").Ca(), nullptr);
    const PxIpcTest::TestCertificate publisher(
        PxIpcTest::CertificateOptions("E2E Publisher").Serial("2a").Usage("codeSigning"), &root);
    PxIpcTest::UseTrustStore(env, {&root});
    PxIpcTest::UseCodeSignatureSettings(env, Corvanta::StdUtil::Settings::DefaultFilePath(), {"E2E Publisher"}, "");
    // Named like this program, the copy is the executable of this process's session.
    const std::filesystem::path executable = env.Root() / PxIpcTest::ThisExecutableName();
    PxIpcTest::SignCopy(PxIpcTest::kSampleExecutable, executable, publisher, {});
    PxIpcTest::ScopedLogCapture log("info");

    ProductIdentity identity;
    identity.executableFile = executable.string();
    const Json::Value handshake = Ask("Handshake", "", HandshakeBody(identity), signer.get());
    const std::string sessionId = handshake["Body"]["SessionId"].asString();
    ASSERT_FALSE(sessionId.empty()) << JsonToString(handshake);

    std::string recorded = executable.string();
    std::replace(recorded.begin(), recorded.end(), '/', '\\');
    for (int beat = 0; beat < 2; ++beat) {
        const Json::Value answer = Ask("HeartBeat", sessionId, Json::Value(), signer.get());
        EXPECT_EQ(answer["Result"], true) << JsonToString(answer);
        EXPECT_EQ(answer["Body"], Json::Value(Json::objectValue));
    }
    int checks = 0;
    for (const std::string& line : log.Lines()) {
        checks += line.find("Binary file: checking") != std::string::npos;
    }
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(log.Contains("[info] Binary file: is valid: " + recorded));
    EXPECT_TRUE(log.Contains("[info] Binary file: File publisher's details: Name of signer: E2E Publisher Serial number: 2a"));
    EXPECT_EQ(CoreControl::CallsOf("PxServicesRouter::HeartBeat").size(), 2u);
}

}  // namespace
