// A request whose body cannot be read on the request-handler thread, over a real loopback
// connection: the product gets no reply, the connection closes, the request is counted out and
// the server goes on serving.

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
#include "ipc/tcp_server.h"
#include "product_client.h"
#include "request_signer.h"
#include "sso/request_handler.h"
#include "sso/request_manager.h"
#include "support/test_environment.h"

namespace {

using namespace std::chrono_literals;
using namespace Corvanta::PellixServices;

constexpr const char* kServerName = "HandlerErrorsRequests";
constexpr const char* kSessionId = "701";

TEST(HandlerThreadErrors, GetProxyInfoWithAnArrayPortClosesTheConnectionAndIsCountedOut) {
    PxIpcTest::ScopedTestEnvironment environment;
    CoreControl::Reset();
    auto manager = std::make_shared<RequestManager>(kServerName, "HandlerErrorsEvents");
    auto client = std::make_shared<ConnectedClient>();
    client->identitySessionId = kSessionId;
    client->pid = getpid();
    client->productName = "Tester";
    client->sessionId = kSessionId;
    manager->clients[kSessionId] = client;
    std::atomic<int> drained{0};
    manager->SetAutoQuiterBack([&drained] { ++drained; });

    Corvanta::Ipc::TcpServer server("PXSDKIpcServers-v2",
                                    std::make_shared<Corvanta::PXSDKLog::LoggerWrapper>(nullptr));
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
    const auto request = [&](const Json::Value& body) {
        return PxIpcClient::BuildRequest("GetProxyInfo", kSessionId, body, PxIpcClient::NowSeconds(), signer.get());
    };

    Json::Value wrongBody;
    ParseJson(R"({"ProxyServer": "proxy.local", "Port": [8080]})", wrongBody);
    PxIpcClient::FrameConnection connection;
    ASSERT_TRUE(connection.Connect(static_cast<uint16_t>(record->port), error)) << error;
    connection.SetReceiveTimeout(5000);
    PxIpcClient::Frame reply;
    EXPECT_FALSE(connection.RoundTrip(request(wrongBody), reply, error)) << "answered: " << reply.message;

    for (int i = 0; i < 500 && !manager->inFlight.IsEmpty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(manager->inFlight.IsEmpty());
    EXPECT_EQ(drained.load(), 1);
    EXPECT_TRUE(CoreControl::CallsOf("PxServicesRouter::GetProxyInfo").empty());

    Json::Value goodBody;
    ParseJson(R"({"ProxyServer": "proxy.local", "Port": 8080})", goodBody);
    PxIpcClient::FrameConnection next;
    ASSERT_TRUE(next.Connect(static_cast<uint16_t>(record->port), error)) << error;
    next.SetReceiveTimeout(5000);
    ASSERT_TRUE(next.RoundTrip(request(goodBody), reply, error)) << error;
    Json::Value envelope;
    ASSERT_TRUE(ParseJson(reply.message, envelope)) << reply.message;
    EXPECT_EQ(envelope["Result"], false);
    EXPECT_EQ(envelope["Body"]["status"], 3004);

    manager->Stop();
    EXPECT_TRUE(server.Stop());
}

}  // namespace
