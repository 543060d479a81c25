// A product's whole conversation with a running SSOServer, through the same product-side code
// as pxipc-client: find the server in the registry, hand-shake with a signed request, use the
// session, and see unsigned or stale requests refused.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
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
#include "support/eventually.h"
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

// The body of the fenced code block of README.md whose first line is `firstLine`: the recipes
// the README gives are run as written.
std::string ReadmeBlock(const std::string& firstLine) {
    std::ifstream in(PXIPC_SOURCE_DIR "/README.md");
    std::string line;
    std::string previous;
    while (std::getline(in, line)) {
        if (line == firstLine && previous.rfind("```", 0) == 0) {
            std::string block = line + "\n";
            while (std::getline(in, line) && line.rfind("```", 0) != 0) block += line + "\n";
            return block;
        }
        previous = line;
    }
    return {};
}

// Runs shell commands with bash in `directory`, from a script file in `scratch`; their standard
// output, or nothing when they fail.
std::optional<std::string> RunShell(const std::string& commands, const std::filesystem::path& directory,
                                    const std::filesystem::path& scratch) {
    const std::filesystem::path script = scratch / "recipe.sh";
    PxIpcTest::WriteFileBytes(script, "set -euo pipefail\ncd '" + directory.string() + "'\n" + commands);
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(("bash '" + script.string() + "'").c_str(), "r"), &pclose);
    if (!pipe) return std::nullopt;
    std::string output;
    std::array<char, 4096> chunk;
    while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) output.append(chunk.data(), n);
    if (pclose(pipe.release()) != 0) return std::nullopt;
    return output;
}

class ProductSession : public ::testing::Test {
protected:
    void SetUp() override {
        CoreControl::Reset();
        server =
            std::make_unique<SSOServer>("PxTest.ProductSession.Requests", "PxTest.ProductSession.Events", "e2e-host");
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
        PxIpcTest::Eventually([&] { return (record = FindServer(name)).has_value(); }, 10s, 10ms);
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

    // Hand-shakes as a product whose executable is `executable`; the session id.
    std::string HandshakeAs(const std::filesystem::path& executable) {
        ProductIdentity identity;
        identity.executableFile = executable.string();
        const Json::Value handshake = Ask("Handshake", "", HandshakeBody(identity), signer.get());
        EXPECT_FALSE(handshake["Body"]["SessionId"].asString().empty()) << JsonToString(handshake);
        return handshake["Body"]["SessionId"].asString();
    }

    // The executable's path as the log names it: in its Windows form, as the handshake gave it.
    static std::string LoggedPath(const std::filesystem::path& executable) {
        std::string path = executable.string();
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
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
    PxIpcTest::Eventually([&] { return !server->PostEvent("LoggedIn", body); }, 10s, 20ms);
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

    const std::string sessionId = HandshakeAs(executable);
    ASSERT_FALSE(sessionId.empty());
    const std::string recorded = LoggedPath(executable);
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
    EXPECT_TRUE(
        log.Contains("[info] Binary file: File publisher's details: Name of signer: E2E Publisher Serial number: 2a"));
    EXPECT_EQ(CoreControl::CallsOf("PxServicesRouter::HeartBeat").size(), 2u);
}

// The README's signing recipe, as a product developer runs it: the payload goes out in its own
// layout, and what is signed is the server's text form of it.
TEST_F(ProductSession, ReadmeSigningRecipeSignsAHandshakeTheServerAccepts) {
    const std::string recipe = ReadmeBlock("# Signature of the payload in $PAYLOAD");
    ASSERT_FALSE(recipe.empty()) << "README.md has no signing recipe";

    // The text form that the recipe signs is the server's, for every kind of value.
    Json::Value sample;
    ASSERT_TRUE(ParseJson(R"({"b": [1, {"z": -2.5, "a": "t\tab \u00e9\u0001"}, [], {}], "a": {"n": null, "t": true},
                             "B": 0.1, "e": "", "u": 18446744073709551615})",
                          sample));
    env.Set("PAYLOAD", JsonToString(sample));
    const auto text =
        RunShell("printf '%s' \"$PAYLOAD\" | python3 scripts/payload-text.py", PXIPC_SOURCE_DIR, env.Root());
    ASSERT_TRUE(text);
    env.Set(
        "PAYLOAD",
        R"({"b":[1,{"z":-2.5,"a":"t\tab \u00e9\u0001"},[],{}],"a":{"n":null,"t":true},"B":0.1,"e":"","u":18446744073709551615})");
    EXPECT_EQ(RunShell("printf '%s' \"$PAYLOAD\" | python3 scripts/payload-text.py", PXIPC_SOURCE_DIR, env.Root()),
              text);
    EXPECT_EQ(*text, JsonToString(sample));

    // A Handshake whose payload is sent on one line, keys in the order a product writes them.
    Json::Value body = HandshakeBody(ProductIdentity{});
    const std::string payload = R"({"MessageId": "Handshake", "SessionId": "", "Body": {"ProductName": ")" +
                                body["ProductName"].asString() + R"(", "Pid": )" +
                                std::to_string(body["Pid"].asInt64()) + R"(, "ExecutableFile": ")" +
                                body["ExecutableFile"].asString() +
                                R"(", "PxSDKPluginVersion": "1.0.0.0", "SupportBothLocalAndAdmin": false}})";
    env.Set("PAYLOAD", payload);
    const auto signature = RunShell(recipe, PXIPC_SOURCE_DIR, env.Root());
    ASSERT_TRUE(signature) << recipe;
    const std::string envelope = R"({"Authorization": {"Signature": ")" + signature->substr(0, signature->find('\n')) +
                                 R"(", "Timestamp": )" + std::to_string(NowSeconds()) + R"(}, "Payload": )" + payload +
                                 "}";
    Frame reply;
    std::string error;
    ASSERT_TRUE(connection.RoundTrip(envelope, reply, error)) << error;
    Json::Value answer;
    ASSERT_TRUE(ParseJson(reply.message, answer)) << "refused: " << envelope;
    EXPECT_EQ(answer["Result"], true) << reply.message;
    EXPECT_FALSE(answer["Body"]["SessionId"].asString().empty()) << reply.message;
}

// The README's code-signing recipe embeds the chain, so that a root outside the trust store can
// match the pinned root; without the chain the log says why the signer is not trusted.
TEST_F(ProductSession, ReadmeCodeSigningRecipeIsAcceptedUnderAPinnedRoot) {
    const std::string recipe = ReadmeBlock("# Sign a copy of product as product.signed");
    ASSERT_FALSE(recipe.empty()) << "README.md has no code-signing recipe";
    ASSERT_NE(recipe.find("-certfile chain.pem "), std::string::npos) << recipe;

    const PxIpcTest::TestCertificate root(PxIpcTest::CertificateOptions("Recipe Root").Ca(), nullptr);
    const PxIpcTest::TestCertificate publisher(
        PxIpcTest::CertificateOptions("Recipe Publisher").Serial("2b").Usage("codeSigning"), &root);
    PxIpcTest::UseTrustStore(env, {});
    PxIpcTest::UseCodeSignatureSettings(env, Corvanta::StdUtil::Settings::DefaultFilePath(), {"Recipe Publisher"},
                                        root.Sha256Hex());

    const struct {
        const char* what;
        std::string commands;
        const char* verdict;
    } cases[] = {
        {"as written", recipe, "[info] Binary file: is valid: "},
        {"without -certfile", std::string(recipe).replace(recipe.find("-certfile chain.pem "), 20, ""),
         "[error] Binary file: signature certificate not trusted: "},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path dir = env.Root() / ("recipe" + std::to_string(index++));
        std::filesystem::create_directories(dir);
        publisher.Write(dir, "cert");
        std::filesystem::rename(publisher.KeyPath(dir, "cert"), dir / "key.pem");
        std::filesystem::rename(root.Write(dir, "root"), dir / "chain.pem");
        std::filesystem::copy_file(PxIpcTest::kSampleExecutable, dir / "product");
        ASSERT_TRUE(RunShell(c.commands, dir, env.Root())) << c.commands;
        // Named like this program, the signed copy is the executable of this process's session.
        const std::filesystem::path executable = dir / PxIpcTest::ThisExecutableName();
        std::filesystem::rename(dir / "product.signed", executable);

        PxIpcTest::ScopedLogCapture log("info");
        const std::string sessionId = HandshakeAs(executable);
        ASSERT_FALSE(sessionId.empty());
        EXPECT_EQ(Ask("HeartBeat", sessionId, Json::Value(), signer.get())["Result"], true);
        EXPECT_TRUE(log.Contains(c.verdict + LoggedPath(executable))) << PxIpcTest::ReadFileBytes(log.File());
    }
}

}  // namespace
