// Requests whose body cannot be read on the request-handler thread, over a real loopback
// connection: each is answered with the general failure on the same connection, counted out,
// and the server goes on serving.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PxServicesCore/standin_control.h"
#include "foundation/json_text.h"
#include "foundation/logger_wrapper.h"
#include "product_client.h"
#include "request_signer.h"
#include "sso/request_handler.h"
#include "sso/request_manager.h"
#include "support/test_environment.h"
#include "transport/tcp_server.h"

namespace {

using namespace std::chrono_literals;
using namespace Corvanta::PellixServices;

constexpr const char* kServerName = "HandlerErrorsRequests";
constexpr const char* kSessionId = "701";

TEST(HandlerThreadErrors, BodiesOfTheWrongTypeAreAnsweredWithTheGeneralFailure) {
    PxIpcTest::ScopedTestEnvironment environment;
    CoreControl::Reset();
    auto manager = std::make_shared<RequestManager>(kServerName, "HandlerErrorsEvents");
    auto client = std::make_shared<ConnectedClient>();
    client->identitySessionId = kSessionId;
    client->pid = getpid();
    client->productName = "Tester";
    client->sessionId = kSessionId;
    manager->Sessions().Clients()[kSessionId] = client;
    std::atomic<int> drained{0};
    manager->SetAutoQuiterBack([&drained] { ++drained; });

    Corvanta::Ipc::TcpServer server("PXSDKIpcServers-v2", std::make_shared<Corvanta::PXSDKLog::LoggerWrapper>(nullptr));
    ASSERT_TRUE(server.Start(kServerName, "TestHost", std::make_shared<RequestHandler>(manager), 2, 0));
    std::optional<PxIpcClient::ServerRecord> record;
    for (int i = 0; i < 500 && !record; ++i) {
        record = PxIpcClient::FindServer(kServerName);
        if (!record) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(record);

    std::string error;
    const auto signer = PxIpcClient::RequestSigner::FromPemFile(PxIpcClient::RequestSigner::DefaultKeyPath(), error);
    ASSERT_TRUE(signer) << error;
    PxIpcClient::FrameConnection connection;
    ASSERT_TRUE(connection.Connect(static_cast<uint16_t>(record->port), error)) << error;
    connection.SetReceiveTimeout(5000);

    const char* const cases[][2] = {
        {"GetSessionUri", R"({"DestinationUri": {}})"},
        {"GetProductConfig", R"({"server": "x"})"},
        {"Handshake", R"(["Pid", 42])"},
        {"GetProxyInfo", R"({"ProxyServer": "proxy.local", "Port": [8080]})"},
    };
    for (const auto& [name, bodyText] : cases) {
        SCOPED_TRACE(name);
        Json::Value body;
        ASSERT_TRUE(ParseJson(bodyText, body));
        PxIpcClient::Frame reply;
        ASSERT_TRUE(connection.RoundTrip(
            PxIpcClient::BuildRequest(name, kSessionId, body, PxIpcClient::NowSeconds(), signer.get()), reply, error))
            << error;
        Json::Value envelope;
        ASSERT_TRUE(ParseJson(reply.message, envelope)) << reply.message;
        EXPECT_EQ(envelope["Result"], false);
        EXPECT_EQ(envelope["Body"]["status"], 3004);
    }
    for (int i = 0; i < 500 && !manager->InFlight().IsEmpty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(manager->InFlight().IsEmpty());
    EXPECT_EQ(drained.load(), 3);
    EXPECT_TRUE(manager->Sessions().Clients().Contains(kSessionId));
    EXPECT_EQ(manager->Sessions().Clients().map.size(), 1u);
    for (const char* operation :
         {"PxServicesRouter::GetSessionUri", "PxServicesRouter::GetProductConfig", "PxServicesRouter::GetProxyInfo"}) {
        EXPECT_TRUE(CoreControl::CallsOf(operation).empty()) << operation;
    }

    manager->Stop();
    EXPECT_TRUE(server.Stop());
}

}  // namespace
