#include "product_client.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include "foundation/json_text.h"
#include "registry/ipc_server_info_shared_memory.h"
#include "registry/shared_memory_reader.h"
#include "request_signer.h"
#include "security/process_cryptor.h"
#include "sso/message_codec.h"
#include "support/test_environment.h"
#include "transport/message_header.h"

namespace {

using namespace PxIpcClient;
using Corvanta::Ipc::IpcServerInfoSharedMemory;

std::unique_ptr<RequestSigner> ShippedSigner() {
    std::string error;
    auto signer = RequestSigner::FromPemFile(RequestSigner::DefaultKeyPath(), error);
    EXPECT_TRUE(signer) << error;
    return signer;
}

struct Decoded {
    bool ok = false;
    std::string sessionId, messageId, error;
    Json::Value body;
};

Decoded DecodeOnServer(const std::string& text) {
    Decoded d;
    auto verifier = Corvanta::PellixServices::GetCryptor();
    d.ok = Corvanta::PellixServices::DecodeRequest(text, d.sessionId, d.messageId, d.body, d.error, verifier.get(),
                                                   nullptr);
    return d;
}

// The client signs with OpenSSL and the shipped PEM key; the server verifies with its own
// cryptor built from the settings file. Both must agree on the key pair and the text form.
TEST(ProductClient, EnvelopesItBuildsPassTheServersChecks) {
    const auto signer = ShippedSigner();
    ASSERT_TRUE(signer);

    const Json::Value handshake = HandshakeBody(ProductIdentity{});
    const Decoded signedRequest = DecodeOnServer(BuildRequest("Handshake", "", handshake, NowSeconds(), signer.get()));
    EXPECT_TRUE(signedRequest.ok) << signedRequest.error;
    EXPECT_EQ(signedRequest.messageId, "Handshake");
    EXPECT_EQ(signedRequest.body["Pid"].asInt64(), static_cast<int64_t>(::getpid()));
    EXPECT_EQ(signedRequest.body["ProductName"].asString(), "PxIpcClient");
    EXPECT_FALSE(signedRequest.body["ExecutableFile"].asString().empty());

    const Decoded unsignedRequest =
        DecodeOnServer(BuildRequest("IsLoggedIn", "77", Json::Value(), NowSeconds(), signer.get()));
    EXPECT_TRUE(unsignedRequest.ok) << unsignedRequest.error;
    EXPECT_EQ(unsignedRequest.sessionId, "77");
    Json::Value root;
    ASSERT_TRUE(
        Corvanta::PellixServices::ParseJson(BuildRequest("IsLoggedIn", "77", Json::Value(), 5, signer.get()), root));
    EXPECT_FALSE(root["Authorization"].isMember("Signature"));
    EXPECT_EQ(root["Authorization"]["Timestamp"].asInt64(), 5);
    EXPECT_FALSE(root["Payload"].isMember("Body"));

    EXPECT_FALSE(DecodeOnServer(BuildRequest("Login", "77", Json::Value(), NowSeconds(), nullptr)).ok);
    EXPECT_FALSE(DecodeOnServer(BuildRequest("Login", "77", Json::Value(), NowSeconds() - 120, signer.get())).ok);
}

TEST(ProductClient, SigningKeyErrorsAreReported) {
    PxIpcTest::ScopedTestEnvironment env;
    std::string error;
    EXPECT_FALSE(RequestSigner::FromPemFile((env.Root() / "absent.pem").string(), error));
    EXPECT_NE(error.find("cannot open the signing key"), std::string::npos) << error;
    const std::string settings = std::string(PXIPC_SOURCE_DIR) + "/config/pxipc-settings.json";
    EXPECT_FALSE(RequestSigner::FromPemFile(settings, error));
    EXPECT_NE(error.find("is not an RSA private key"), std::string::npos) << error;
}

TEST(ProductClient, FindsALiveServerInTheRegistry) {
    PxIpcTest::ScopedTestEnvironment env;
    EXPECT_FALSE(FindServer("e2e-request-server"));

    IpcServerInfoSharedMemory registry(IpcServerInfoSharedMemory::kRegistryName, nullptr);
    ASSERT_TRUE(registry.WriteServerInfo("e2e-request-server", "e2e-host", 4242u, 1000u));
    ASSERT_TRUE(registry.WriteServerInfo("e2e-event-server", "e2e-host", 4243u, 1000u));

    const auto found = FindServer("e2e-request-server");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, 4242u);
    EXPECT_EQ(found->processId, static_cast<uint64_t>(::getpid()));
    EXPECT_FALSE(FindServer("e2e-request-serve"));
    EXPECT_EQ(ReadRegistry().size(), 2u);
}

// A record whose pid now belongs to another program (the server ended and the id was reused)
// must not send the product to whatever listens on the record's port.
TEST(ProductClient, SkipsARecordWhosePidRunsAnotherExecutable) {
    PxIpcTest::ScopedTestEnvironment env;
    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The executable the child runs once its exec is done.
    std::string running;
    const std::string link = "/proc/" + std::to_string(sleeper) + "/exe";
    for (int tries = 0; tries < 500 && running.find("sleep") == std::string::npos; ++tries) {
        char path[4096];
        const ssize_t length = ::readlink(link.c_str(), path, sizeof(path));
        running.assign(path, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (running.find("sleep") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(running.find("sleep"), std::string::npos) << running;

    const std::pair<std::string, bool> cases[] = {{"/opt/corvanta/pxipc-host", false}, {running, true}};
    for (const auto& [executable, found] : cases) {
        SCOPED_TRACE(executable);
        IpcServerInfoSharedMemory::IpcServerInfo record("e2e-request-server", "e2e-host", 4242u, 1000u);
        record.processId = static_cast<uint64_t>(sleeper);
        std::memset(record.executablePath, 0, sizeof(record.executablePath));
        std::memcpy(record.executablePath, executable.data(), executable.size());
        {
            Corvanta::StdUtil::SharedMemoryDescriptor descriptor(IpcServerInfoSharedMemory::kRegistryName, nullptr);
            Corvanta::StdUtil::SharedMemoryWriter<ServerRecord> writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
            char* bytes = new char[sizeof(record)];
            std::memcpy(bytes, &record, sizeof(record));
            ASSERT_EQ(writer.Write({Corvanta::StdUtil::SharedMemoryItem(bytes, sizeof(record))}), 1);
        }
        EXPECT_EQ(FindServer("e2e-request-server").has_value(), found);
    }
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

// The frames the client writes, checked byte by byte by a peer that knows only the wire
// layout: 56-byte header (header size, message size, flag, "1.0"), then the message.
TEST(ProductClient, SpeaksTheFrameLayout) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    struct Seen {
        uint64_t headerSize = 0, messageSize = 0;
        uint32_t flag = 0;
        std::string version, message;
    };
    std::vector<Seen> seen;
    std::thread peer([&] {
        try {
            asio::ip::tcp::socket socket(io);
            acceptor.accept(socket);
            for (const auto& [replyFlag, reply] : {std::pair<uint32_t, std::string>{0, "pong"}, {4, ""}}) {
                unsigned char header[56];
                asio::read(socket, asio::buffer(header));
                Seen s;
                std::memcpy(&s.headerSize, header, 8);
                std::memcpy(&s.messageSize, header + 8, 8);
                std::memcpy(&s.flag, header + 16, 4);
                s.version.assign(reinterpret_cast<const char*>(header + 20), 32);
                s.message.resize(s.messageSize);
                if (s.messageSize > 0) asio::read(socket, asio::buffer(s.message));
                seen.push_back(s);

                unsigned char out[56] = {};
                const uint64_t size = reply.size();
                out[0] = 56;
                std::memcpy(out + 8, &size, 8);
                std::memcpy(out + 16, &replyFlag, 4);
                std::memcpy(out + 20, "1.0", 3);
                asio::write(socket, asio::buffer(out));
                if (!reply.empty()) asio::write(socket, asio::buffer(reply));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "peer: " << e.what();
        }
    });

    FrameConnection connection;
    std::string error;
    ASSERT_TRUE(connection.Connect(acceptor.local_endpoint().port(), error)) << error;
    connection.SetReceiveTimeout(5000);
    Frame reply;
    ASSERT_TRUE(connection.RoundTrip("ping!", reply, error)) << error;
    EXPECT_EQ(reply.flag, 0u);
    EXPECT_EQ(reply.message, "pong");
    ASSERT_TRUE(connection.PollEvent(reply, error)) << error;
    EXPECT_EQ(reply.flag, 4u);
    EXPECT_EQ(reply.message, "");
    peer.join();

    ASSERT_EQ(seen.size(), 2u);
    std::string version = "1.0";
    version.resize(32, '\0');
    EXPECT_EQ(seen[0].headerSize, 56u);
    EXPECT_EQ(seen[0].messageSize, 5u);
    EXPECT_EQ(seen[0].flag, 1u);
    EXPECT_EQ(seen[0].version, version);
    EXPECT_EQ(seen[0].message, "ping!");
    EXPECT_EQ(seen[1].headerSize, 56u);
    EXPECT_EQ(seen[1].messageSize, 0u);
    EXPECT_EQ(seen[1].flag, 3u);
}

// The 56 bytes of a reply header that announces `size` bytes of message.
std::string ReplyHeader(uint64_t size) {
    unsigned char header[56] = {56};
    std::memcpy(header + 8, &size, 8);
    std::memcpy(header + 20, "1.0", 3);
    return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

// A client connected to a peer that stands in for the server.
struct ConnectedClient {
    void Connect() {
        std::string error;
        ASSERT_TRUE(connection.Connect(acceptor.local_endpoint().port(), error)) << error;
        acceptor.accept(server);
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    FrameConnection connection;
    boost::asio::ip::tcp::socket server{io};
};

// A server that accepts and then sends nothing more than a part of a reply: Receive must give up
// once the receive timeout has passed, however far the reply got, instead of waiting for ever.
TEST(ProductClient, ReceiveTimeoutBoundsAReplyThatNeverCompletes) {
    const std::string reply = ReplyHeader(10) + std::string(16, 'x');
    const struct {
        const char* what;
        size_t sent;  // bytes of the header, then of the announced message, that arrive
    } cases[] = {{"nothing", 0}, {"part of the header", 20}, {"the header and part of the message", 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectedClient client;
        ASSERT_NO_FATAL_FAILURE(client.Connect());
        boost::asio::write(client.server, boost::asio::buffer(reply.data(), c.sent));

        client.connection.SetReceiveTimeout(300);
        auto receive = std::async(std::launch::async, [&] {
            Frame frame;
            std::string receiveError;
            return std::make_pair(client.connection.Receive(frame, receiveError), receiveError);
        });
        if (receive.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "Receive did not end";
            client.server.close();  // ends the read, so that the test can go on
        }
        const auto [received, receiveError] = receive.get();
        EXPECT_FALSE(received);
        EXPECT_NE(receiveError.find("timed out"), std::string::npos) << receiveError;
    }
}

// The server bounds the messages it accepts, not its replies and events: a reply far larger
// than any request is taken, up to the client's own bound.
TEST(ProductClient, ReceiveTakesRepliesUpToItsOwnBound) {
    const struct {
        uint64_t size;
        bool taken;
    } cases[] = {{kMaxReplySize, true}, {kMaxReplySize + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ConnectedClient client;
        ASSERT_NO_FATAL_FAILURE(client.Connect());
        const std::string message(c.taken ? c.size : 0, 'r');
        const std::string reply = ReplyHeader(c.size) + message;
        std::thread writer([&] {
            boost::system::error_code ignored;
            boost::asio::write(client.server, boost::asio::buffer(reply), ignored);
        });

        client.connection.SetReceiveTimeout(10000);
        Frame frame;
        std::string error;
        const bool received = client.connection.Receive(frame, error);
        client.connection.Close();  // ends the write of a reply that was not read
        writer.join();
        ASSERT_EQ(received, c.taken) << error;
        if (c.taken) {
            EXPECT_EQ(frame.message.size(), c.size);
            EXPECT_TRUE(frame.message == message);
        } else {
            EXPECT_EQ(error, "malformed reply header");
        }
    }
}

}  // namespace
