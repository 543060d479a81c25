#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include "registry/ipc_server_info_shared_memory.h"
#include "support/eventually.h"
#include "support/test_environment.h"
#include "transport/tcp_server.h"
#include "transport/tcp_server_imp.h"
#include "transport_test_support.h"

namespace {

using namespace std::chrono_literals;
using Corvanta::Ipc::IpcServerInfoSharedMemory;
using Corvanta::Ipc::TcpServerImp;
using Corvanta::PXSDKLog::LogLevel;
using PxIpcTest::Transport::FrameClient;
using PxIpcTest::Transport::RecordingLogger;
using PxIpcTest::Transport::TestRequestHandler;
using Clock = std::chrono::steady_clock;

constexpr const char* kRegistry = "PXSDKIpcServers-v2";

size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

using PxIpcTest::Eventually;

std::optional<IpcServerInfoSharedMemory::IpcServerInfo> FindRecord(const std::string& serverName) {
    auto registry = IpcServerInfoSharedMemory::GetInstance();
    if (!registry) {
        return std::nullopt;
    }
    for (const auto& record : registry->ReadServerInfos()) {
        if (record.ServerName() == serverName && record.processId == static_cast<uint64_t>(getpid())) {
            return record;
        }
    }
    return std::nullopt;
}

// Runs its action when the scope ends, however the test leaves it.
struct AtScopeEnd {
    std::function<void()> action;
    ~AtScopeEnd() { action(); }
};

size_t DescriptorCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// A client that is nothing but its socket, so that counting this process's descriptors counts
// one per client.
class BareClient {
public:
    explicit BareClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    }
    ~BareClient() { ::close(fd_); }
    // Makes the close send a reset rather than end the stream.
    void Reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    // True when the server closed the connection within the limit.
    bool ClosedByServer(std::chrono::milliseconds limit) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_;
};

class TcpServerTest : public ::testing::Test {
protected:
    std::unique_ptr<TcpServerImp> StartedServer(bool eventServer, const std::string& name) {
        auto server = std::make_unique<TcpServerImp>(kRegistry, eventServer, logger);
        EXPECT_TRUE(server->Start(name, "TestHost", eventServer ? nullptr : handler, 0, 0));
        EXPECT_TRUE(Eventually([&] { return server->IsListening(); }));
        // Listed too: the registry's files, which the process keeps open, are open by then.
        EXPECT_TRUE(Eventually([&] { return FindRecord(name).has_value(); }));
        return server;
    }

    void TearDown() override {
        if (savedDescriptorLimit) {
            setrlimit(RLIMIT_NOFILE, &*savedDescriptorLimit);
        }
    }

    size_t Count(const std::string& part) { return logger->Matching(part).size(); }

    // Lowers the soft limit of open files until the test ends, so that a server started
    // meanwhile accepts `limit` connections: 64 are kept for the rest of the process, the
    // remainder is shared by the host's two servers. `spare` descriptors more than the clients'
    // and the server's must stay free.
    void LowerConnectionLimit(size_t limit, size_t spare) {
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        tight.rlim_cur = 64 + 2 * limit;
        ASSERT_LT(DescriptorCount() + 2 * limit + spare, tight.rlim_cur) << "too many descriptors open already";
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        savedDescriptorLimit = saved;
    }

    // Adds `count` bare clients and waits until the server has `connected` connections.
    void ConnectBareClients(uint16_t port, size_t count, size_t connected,
                            std::vector<std::unique_ptr<BareClient>>& clients) {
        for (size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<BareClient>(port));
        }
        ASSERT_TRUE(
            logger->WaitFor("Client connected. " + std::to_string(connected) + " client(s) connected currently.", 10s));
    }

    // Fills the server up to its limit with a client that is answered and silent ones: the next
    // client takes the place of the silent one that came first, while the answered one, though
    // it came before, keeps its place.
    void ExpectAFullServerToDropTheConnectionLongestWithoutARequest(uint16_t port, size_t limit) {
        FrameClient answered(port);
        ASSERT_TRUE(logger->WaitFor("Client connected. 1 client(s) connected currently."));
        std::vector<std::unique_ptr<BareClient>> clients;
        ASSERT_NO_FATAL_FAILURE(ConnectBareClients(port, limit - 1, limit, clients));
        answered.Send(1, "first");
        ASSERT_TRUE(answered.ReadFrame(3s));

        FrameClient next(port);
        EXPECT_TRUE(clients.front()->ClosedByServer(3s));
        for (size_t i = 1; i < clients.size(); ++i) {
            EXPECT_FALSE(clients[i]->ClosedByServer(0ms)) << "client " << i;
        }
        const auto lines = logger->Matching("Disconnecting the client that has gone longest without a request");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::Warn);
        EXPECT_NE(lines[0].text.find(std::to_string(limit) + " client(s) are connected"), std::string::npos)
            << lines[0].text;
        for (FrameClient* client : {&answered, &next}) {
            client->Send(1, "ping");
            auto reply = client->ReadFrame(3s);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->body, "reply:ping");
        }
        EXPECT_EQ(Count("Refusing connection"), 0u);
    }

    PxIpcTest::ScopedTestEnvironment environment;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<TestRequestHandler> handler = std::make_shared<TestRequestHandler>();
    std::optional<rlimit> savedDescriptorLimit;
};

TEST_F(TcpServerTest, StartWithoutANameStartsNothingAndLeavesTheServerStartable) {
    TcpServerImp server(kRegistry, false, logger);
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(logger->Lines().empty());

    const size_t threadsBefore = ThreadCount();
    EXPECT_FALSE(server.Start("", "TestHost", handler, 0, 0));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_TRUE(logger->Lines().empty());

    // Zero threads keeps the default of two request-handler threads beside the listener.
    EXPECT_TRUE(server.Start("Requests", "TestHost", handler, 0, 0));
    EXPECT_TRUE(Eventually([&] { return server.IsListening(); }));
    EXPECT_TRUE(Eventually([&] { return Count("Request handler thread started") == 2; }));
    EXPECT_EQ(Count("Connection listener thread started"), 1u);
    EXPECT_GE(ThreadCount(), threadsBefore + 3);
    EXPECT_TRUE(logger->Contains("Starting server with 2 connection threads"));
}

// The caller hears of a shared directory that cannot be had from the exception; the server is
// left as it was, so that a later Start tries again rather than reporting a server that never ran.
TEST_F(TcpServerTest, StartWithoutASharedDirectoryStartsNothingAndLeavesTheServerStartable) {
    const std::string programData = std::getenv("PROGRAMDATA");
    const std::string file = (environment.Root() / "not-a-directory").string();
    { std::ofstream(file) << "x"; }
    environment.Set("PROGRAMDATA", file);
    TcpServerImp server(kRegistry, false, logger);
    const size_t threadsBefore = ThreadCount();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_THROW(server.Start("Requests", "TestHost", handler, 0, 0), boost::interprocess::interprocess_exception);
        EXPECT_EQ(ThreadCount(), threadsBefore);
        EXPECT_FALSE(server.IsListening());
        EXPECT_EQ(server.PostEvent("x", 1), 102);
    }
    EXPECT_FALSE(logger->Contains("Starting server"));

    environment.Set("PROGRAMDATA", programData);
    ASSERT_TRUE(server.Start("Requests", "TestHost", handler, 0, 0));
    ASSERT_TRUE(Eventually([&] { return server.IsListening(); }));
    FrameClient client(static_cast<uint16_t>(server.Port()));
    client.Send(1, "ping");
    auto reply = client.ReadFrame(3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reply:ping");
}

TEST_F(TcpServerTest, ListensOnAnEphemeralLoopbackPortPublishedInTheRegistry) {
    Corvanta::Ipc::TcpServer server(kRegistry, logger);
    const auto before = std::time(nullptr);
    ASSERT_TRUE(server.Start("Requests", "TestHost", handler, 3, 0));
    ASSERT_TRUE(Eventually([&] { return server.IsListening(); }));

    // The record is written beside the listener, not on its thread.
    ASSERT_TRUE(Eventually([&] { return FindRecord("Requests").has_value(); }));
    auto record = FindRecord("Requests");
    ASSERT_NE(record->port, 0u);
    EXPECT_EQ(record->ProcessName(), "TestHost");
    EXPECT_GE(static_cast<time_t>(record->lastRequestTime), before);
    EXPECT_LE(static_cast<time_t>(record->lastRequestTime), std::time(nullptr));
    EXPECT_TRUE(logger->Contains("Started listening at 127.0.0.1:" + std::to_string(record->port)));
    EXPECT_TRUE(logger->Contains("Server:Requests:" + std::to_string(getpid()) + ":" + std::to_string(record->port) +
                                 ": Started listening"));

    // A product that found the port in the registry is served by the handler threads.
    FrameClient client(static_cast<uint16_t>(record->port));
    client.Send(1, "ping");
    auto reply = client.ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reply:ping");
    EXPECT_TRUE(logger->WaitFor("Client connected. 1 client(s) connected currently."));
}

TEST_F(TcpServerTest, PostEventReportsWhetherEveryConnectionGotTheEvent) {
    Corvanta::Ipc::TcpEventServer events(kRegistry, logger);
    EXPECT_EQ(events.PostEvent("x", 1), 102);
    ASSERT_TRUE(events.Start("Events", "TestHost", nullptr));
    ASSERT_TRUE(Eventually([] { return FindRecord("Events").has_value(); }));
    EXPECT_EQ(events.PostEvent("x", 1), 103);

    const uint16_t port = static_cast<uint16_t>(FindRecord("Events")->port);
    FrameClient first(port);
    FrameClient second(port);
    first.Send(3);
    second.Send(3);
    ASSERT_TRUE(logger->WaitFor("Client connected. 2 client(s) connected currently."));
    ASSERT_TRUE(Eventually([&] { return Count("Begin waiting 10s for events.") == 2; }));
    const std::string text = "{\n\t\"MessageId\" : \"LoggedIn\"\n}";
    EXPECT_EQ(events.PostEvent(text.data(), text.size()), 0);
    for (FrameClient* client : {&first, &second}) {
        auto reply = client->ReadFrame(2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->flag, 0u);
        EXPECT_EQ(reply->body, text);
    }

    // Connections of the request server refuse events.
    auto requests = StartedServer(false, "Requests");
    FrameClient requester(static_cast<uint16_t>(requests->Port()));
    requester.Send(1, "hello");
    ASSERT_TRUE(requester.ReadFrame());
    EXPECT_EQ(requests->PostEvent(text.data(), text.size()), 101);
}

TEST_F(TcpServerTest, StopEndsPollsJoinsEveryThreadAndDeletesTheRecord) {
    auto server = StartedServer(true, "Events");
    ASSERT_TRUE(FindRecord("Events"));
    FrameClient first(static_cast<uint16_t>(server->Port()));
    FrameClient second(static_cast<uint16_t>(server->Port()));
    first.Send(3);
    second.Send(3);
    ASSERT_TRUE(Eventually([&] { return Count("Begin waiting 10s for events.") == 2; }));

    const auto start = Clock::now();
    EXPECT_TRUE(server->Stop());
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(first.WaitForClose(1s));
    EXPECT_TRUE(second.WaitForClose(1s));
    EXPECT_EQ(Count("Request handler thread is stopping"), 2u);
    EXPECT_EQ(Count("Connection listener thread is stopping"), 1u);
    EXPECT_TRUE(logger->Contains("Worker threads finished"));
    EXPECT_FALSE(FindRecord("Events"));
    EXPECT_EQ(server->PostEvent("x", 1), 102);

    const size_t lines = logger->Lines().size();
    EXPECT_TRUE(server->Stop());
    EXPECT_EQ(logger->Lines().size(), lines);
}

TEST_F(TcpServerTest, PollOnTheRequestServerIsAnsweredAtOnceWithFlag4) {
    auto server = StartedServer(false, "Requests");
    std::vector<std::unique_ptr<FrameClient>> pollers;
    for (int i = 0; i < 10; ++i) {
        pollers.push_back(std::make_unique<FrameClient>(static_cast<uint16_t>(server->Port())));
        pollers.back()->Send(3);
    }
    FrameClient requester(static_cast<uint16_t>(server->Port()));
    requester.Send(1, "ping");

    auto reply = requester.ReadFrame(3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reply:ping");
    for (auto& poller : pollers) {
        auto answer = poller->ReadFrame(3s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header, PxIpcTest::Transport::EncodeHeader(56, 0, 4));
    }
    // The request handler never sees a poll.
    ASSERT_EQ(handler->Handled().size(), 1u);
}

TEST_F(TcpServerTest, RequestWhoseHandlerWaitsLeavesTheOtherConnectionsServed) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    handler->replyFor = [&](const std::string& body) {
        if (body == "login") {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return release; });
        }
        return "reply:" + body;
    };
    const auto releaseLogin = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        released.notify_all();
    };
    auto server = StartedServer(false, "Requests");
    // Declared after the server, so that a failed check still lets the handler go before Stop
    // joins its thread.
    const AtScopeEnd releaseAtEnd{releaseLogin};
    const auto port = static_cast<uint16_t>(server->Port());
    FrameClient waiting(port);
    waiting.Send(1, "login");
    ASSERT_TRUE(handler->WaitForHandled(1));

    for (int i = 0; i < 4; ++i) {
        FrameClient other(port);
        other.Send(1, "ping");
        auto reply = other.ReadFrame(3s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "reply:ping");
    }
    releaseLogin();
    auto reply = waiting.ReadFrame(3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reply:login");
}

TEST_F(TcpServerTest, PeerThatClosesWhileItsPollIsParkedIsDroppedAtOnce) {
    auto server = StartedServer(true, "Events");
    FrameClient client(static_cast<uint16_t>(server->Port()));
    client.Send(3);
    ASSERT_TRUE(logger->WaitFor("Begin waiting 10s for events."));
    client.Close();

    EXPECT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently.", 3s));
    EXPECT_TRUE(logger->Contains("Disconnecting client since client closed the connection."));
    EXPECT_EQ(server->PostEvent("x", 1), 103);
}

// A peer that closed, or reset, before its connection was accepted has no owner left to find:
// it is closed at once, without a refusal, and the accepts behind it go on.
TEST_F(TcpServerTest, PeersGoneBeforeTheyAreAcceptedAreClosedWithoutARefusal) {
    auto server = StartedServer(false, "Requests");
    const auto port = static_cast<uint16_t>(server->Port());
    for (int i = 0; i < 200; ++i) {
        BareClient gone(port);
        if (i % 2 == 1) {
            gone.Reset();
        }
    }
    FrameClient product(port);
    product.Send(1, "ping");
    auto reply = product.ReadFrame(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reply:ping");
    EXPECT_EQ(Count("Refused a connection"), 0u);
    EXPECT_EQ(Count("Left "), 0u);
}

TEST_F(TcpServerTest, EachConnectionCostsTheServerOneDescriptor) {
    auto server = StartedServer(false, "Requests");
    const size_t before = DescriptorCount();
    constexpr size_t kClients = 32;
    {
        std::vector<std::unique_ptr<BareClient>> clients;
        for (size_t i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<BareClient>(static_cast<uint16_t>(server->Port())));
        }
        ASSERT_TRUE(logger->WaitFor("Client connected. 32 client(s) connected currently."));
        // The clients' own sockets and the server's: one each, and a few the server makes once.
        EXPECT_LE(DescriptorCount(), before + 2 * kClients + 2);
    }
    ASSERT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently."));
    EXPECT_TRUE(Eventually([&] { return DescriptorCount() <= before; }));
}

TEST_F(TcpServerTest, FullServerDropsTheConnectionLongestWithoutARequestForANewOne) {
    rlimit descriptors{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    if (descriptors.rlim_cur < 64 + 2 * 512) {
        GTEST_SKIP() << "the soft limit of open files, " << descriptors.rlim_cur << ", lowers the limit below 512";
    }
    auto server = StartedServer(false, "Requests");
    ExpectAFullServerToDropTheConnectionLongestWithoutARequest(static_cast<uint16_t>(server->Port()), 512);
}

// A host with the usual soft descriptor limit runs out of descriptors long before two servers
// reach 512 connections each; each server's limit follows the soft limit it starts under.
TEST_F(TcpServerTest, ConnectionLimitFollowsTheSoftDescriptorLimit) {
    constexpr size_t kLimit = 8;
    ASSERT_NO_FATAL_FAILURE(LowerConnectionLimit(kLimit, 16));

    auto server = StartedServer(false, "Requests");
    const auto limitLines = logger->Matching("Accepting at most 8 connections");
    ASSERT_EQ(limitLines.size(), 1u);
    EXPECT_EQ(limitLines[0].level, LogLevel::Warn);
    ExpectAFullServerToDropTheConnectionLongestWithoutARequest(static_cast<uint16_t>(server->Port()), kLimit);
    EXPECT_TRUE(logger->Matching("Failed while listening for new connection").empty());
}

// The usual soft limit of 1,024 open files lowers the limit to 480, still far more than a
// desktop needs: that is said, but not as a warning.
TEST_F(TcpServerTest, ConnectionLimitUnderTheUsualSoftLimitIsNoWarning) {
    ASSERT_NO_FATAL_FAILURE(LowerConnectionLimit(480, 16));
    auto server = StartedServer(false, "Requests");
    const auto limitLines =
        logger->Matching("Accepting at most 480 connections, since the soft limit of open files is 1024");
    ASSERT_EQ(limitLines.size(), 1u);
    EXPECT_EQ(limitLines[0].level, LogLevel::Info);
}

// Every connection has a request that waits in its handler (for the user, say), so each keeps
// its place: a new connection is refused, and must give its descriptor back all the same, or a
// flood of refused clients would use up the descriptors that the limit keeps free. Their lines
// come one a second, with the count of those left out.
TEST_F(TcpServerTest, RefusedConnectionsGiveTheirDescriptorBackAndAreLoggedOnceASecond) {
    constexpr size_t kLimit = 8;
    constexpr size_t kRefused = 20;
    ASSERT_NO_FATAL_FAILURE(LowerConnectionLimit(kLimit, kRefused + 16));
    handler->HoldRequests();
    auto server = std::make_unique<TcpServerImp>(kRegistry, false, logger);
    ASSERT_TRUE(server->Start("Requests", "TestHost", handler, static_cast<int>(kLimit), 0));
    ASSERT_TRUE(Eventually([&] { return server->IsListening(); }));
    // Declared after the server, so that the handlers are let go before Stop joins their threads.
    const AtScopeEnd release{[&] { handler->Release(); }};
    const auto port = static_cast<uint16_t>(server->Port());
    std::vector<std::unique_ptr<FrameClient>> waiting;
    for (size_t i = 0; i < kLimit; ++i) {
        waiting.push_back(std::make_unique<FrameClient>(port));
        waiting.back()->Send(1, "wait");
    }
    ASSERT_TRUE(handler->WaitForHandled(kLimit));

    const size_t before = DescriptorCount();
    for (size_t i = 0; i < kRefused; ++i) {
        BareClient refused(port);
        ASSERT_TRUE(refused.ClosedByServer(3s)) << "client " << i;
    }
    // A refused socket left open until a handler thread is free would add one each.
    EXPECT_LE(DescriptorCount(), before + 2) << "before the refused clients: " << before;
    // The first line, then the count of the others, quoting the last of them, once its second
    // is over; every refusal is in one or the other.
    ASSERT_TRUE(logger->WaitFor("Left ", 5s));
    std::this_thread::sleep_for(1500ms);
    const auto refusals = logger->Matching("Refusing connection since 8 client(s) are connected");
    size_t total = 0;
    for (const auto& line : refusals) {
        EXPECT_EQ(line.level, LogLevel::Warn);
        const size_t left = line.text.find("Left ");
        total += left == std::string::npos ? 1 : std::stoul(line.text.substr(left + 5));
        if (left != std::string::npos) {
            EXPECT_NE(line.text.find(" more line(s) like this one out of the log: Refusing"), std::string::npos)
                << line.text;
        }
    }
    EXPECT_EQ(total, kRefused);
    EXPECT_LE(refusals.size(), 4u);
    EXPECT_EQ(Count("Disconnecting the client"), 0u);
}

// Connections dropped to make room are closed by the request-handler threads; while both are
// busy, the dropped ones pile up. A product that connects then waits for them to be closed
// instead of being refused with the flood that dropped them.
TEST_F(TcpServerTest, ANewConnectionWaitsForDroppedOnesToBeClosedRatherThanBeingRefused) {
    constexpr size_t kLimit = 8;
    ASSERT_NO_FATAL_FAILURE(LowerConnectionLimit(kLimit, 32));
    handler->HoldRequests();
    auto server = StartedServer(false, "Requests");
    const AtScopeEnd release{[&] { handler->Release(); }};
    const auto port = static_cast<uint16_t>(server->Port());
    std::vector<std::unique_ptr<FrameClient>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<FrameClient>(port));
        busy.back()->Send(1, "wait");
    }
    ASSERT_TRUE(handler->WaitForHandled(2));
    // Six silent connections fill the table; eight more drop one each, and every dropped one
    // waits for a handler thread to close it.
    std::vector<std::unique_ptr<BareClient>> silent;
    for (size_t i = 0; i < kLimit - 2 + 8; ++i) {
        silent.push_back(std::make_unique<BareClient>(port));
    }
    ASSERT_TRUE(logger->WaitFor("16 client(s) connected currently", 5s));

    FrameClient product(port);
    std::this_thread::sleep_for(100ms);
    handler->Release();
    boost::system::error_code sent;
    boost::asio::write(product.Socket(), boost::asio::buffer(PxIpcTest::Transport::EncodeFrame(1, "hello")), sent);
    const auto reply = product.ReadFrame(10s);
    ASSERT_TRUE(reply) << "the product was refused";
    EXPECT_EQ(reply->body, "reply:hello");
}

TEST_F(TcpServerTest, AcceptingGoesOnWhenDescriptorsRunOut) {
    if (PxIpcTest::kSanitized) {
        // The undefined-behaviour checker probes memory through a pipe whenever its type cache
        // misses, and which calls miss changes from run to run.
        GTEST_SKIP() << "takes every descriptor, which the sanitizers' own checks need";
    }
    auto server = StartedServer(false, "Requests");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor number below the limit taken but one, which the client's socket takes:
    // the server has none left for accepting it.
    rlimit tight = saved;
    tight.rlim_cur = DescriptorCount() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
        fillers.push_back(fd);
    }
    ::close(fillers.back());
    fillers.pop_back();
    std::optional<BareClient> client;
    client.emplace(static_cast<uint16_t>(server->Port()));
    const bool failed = logger->WaitFor("Failed while listening for new connection. Error: 24: ");
    const bool slower = logger->WaitFor("Will retry after 2s.", 4s);
    for (int fd : fillers) {
        ::close(fd);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(failed);
    EXPECT_TRUE(slower);
    EXPECT_TRUE(logger->WaitFor("Client connected. 1 client(s) connected currently.", 8s));
    FrameClient next(static_cast<uint16_t>(server->Port()));
    next.Send(1, "ping");
    auto reply = next.ReadFrame(3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reply:ping");
}

TEST_F(TcpServerTest, FifthIoLoopFailureCallsTheQuitCallback) {
    auto server = StartedServer(false, "Requests");
    auto fail = [&](int n) {
        boost::asio::post(server->ListenerContext(),
                          [n] { throw std::runtime_error("loop failure " + std::to_string(n)); });
    };
    for (int n = 1; n <= 4; ++n) {
        fail(n);
    }
    ASSERT_TRUE(logger->WaitFor("Connection listener thread retry count 3"));
    // The host sets its callback late; the listener thread gives it a few seconds.
    fail(5);
    std::this_thread::sleep_for(300ms);
    std::atomic<int> quits{0};
    server->SetQuitCallback([&] { ++quits; });

    ASSERT_TRUE(logger->WaitFor("Connection listener thread has reached maximum allowed errors"));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(Count("Connection listener thread failed with exception: loop failure"), 5u);
    const auto lines =
        logger->Matching("Connection listener thread has reached maximum allowed errors, Restarting CorvPellixManager");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_TRUE(logger->WaitFor("Connection listener thread is stopping"));

    // Connections already accepted are still served by the handler threads.
    EXPECT_TRUE(server->IsListening());
}

// Tests below wait on the real 10-second idle limit and the 15-second refresh interval.

TEST(TcpServerSlow, RegistryTimeIsRefreshedMoreThanFifteenSecondsApartWhileAConnectionExists) {
    PxIpcTest::ScopedTestEnvironment environment;
    auto handler = std::make_shared<TestRequestHandler>();
    TcpServerImp server(kRegistry, false, nullptr);
    ASSERT_TRUE(server.Start("Requests", "TestHost", handler, 0, 0));
    ASSERT_TRUE(Eventually([&] { return server.IsListening(); }));
    ASSERT_TRUE(Eventually([&] { return FindRecord("Requests").has_value(); }));
    const uint64_t listened = FindRecord("Requests")->lastRequestTime;

    std::this_thread::sleep_for(17s);
    EXPECT_EQ(FindRecord("Requests")->lastRequestTime, listened) << "refreshed without a connection";

    FrameClient client(static_cast<uint16_t>(server.Port()));
    std::vector<uint64_t> times;
    const auto start = Clock::now();
    auto lastFrame = start;
    while (Clock::now() - start < 19s) {
        if (Clock::now() - lastFrame > 4s) {
            client.Send(0, "keep alive");
            lastFrame = Clock::now();
        }
        const uint64_t time = FindRecord("Requests")->lastRequestTime;
        if (time != (times.empty() ? listened : times.back())) {
            times.push_back(time);
        }
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[0], listened + 17);
    EXPECT_GT(times[1] - times[0], 15u);
    EXPECT_EQ(FindRecord("Requests")->port, server.Port());
}

TEST(TcpServerSlow, SilentClientIsDroppedAndTheCountFollows) {
    PxIpcTest::ScopedTestEnvironment environment;
    auto logger = std::make_shared<RecordingLogger>();
    TcpServerImp server(kRegistry, true, logger);
    ASSERT_TRUE(server.Start("Events", "TestHost", nullptr, 0, 0));
    ASSERT_TRUE(Eventually([&] { return server.IsListening(); }));
    FrameClient client(static_cast<uint16_t>(server.Port()));
    ASSERT_TRUE(logger->WaitFor("Client connected. 1 client(s) connected currently."));
    const auto start = Clock::now();

    ASSERT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently.", 13s));
    EXPECT_GE(Clock::now() - start, 9900ms);
    EXPECT_TRUE(logger->Contains("Disconnecting client since connection has been idle for 10s"));
    EXPECT_TRUE(client.WaitForClose(1s));
    EXPECT_EQ(server.PostEvent("x", 1), 103);
}

// Two handler threads, three peers that send one byte a second: one trickles its header, two
// announce a message and trickle that. None may hold a thread, so that a fourth client is
// answered throughout, and each is dropped at its frame's deadline.
TEST(TcpServerSlow, SlowSendersHoldNoThreadAndAreDroppedAtTheirFrameDeadline) {
    PxIpcTest::ScopedTestEnvironment environment;
    auto logger =
        std::make_shared<RecordingLogger>(std::set<LogLevel>{LogLevel::Error, LogLevel::Warn, LogLevel::Info});
    auto handler = std::make_shared<TestRequestHandler>();
    TcpServerImp server(kRegistry, false, logger);
    ASSERT_TRUE(server.Start("Requests", "TestHost", handler, 0, 0));
    ASSERT_TRUE(Eventually([&] { return server.IsListening(); }));
    const auto port = static_cast<uint16_t>(server.Port());

    struct SlowSender {
        const char* name;
        std::vector<char> atOnce;
        std::vector<char> trickled;
        std::unique_ptr<FrameClient> client;
        std::optional<Clock::duration> closedAfter;
    };
    const std::vector<char> frame = PxIpcTest::Transport::EncodeFrame(1, std::string(100, 'x'));
    std::vector<SlowSender> senders;
    senders.push_back({"header", {}, frame, nullptr, std::nullopt});
    for (const char* name : {"message 1", "message 2"}) {
        senders.push_back(
            {name, {frame.begin(), frame.begin() + 56}, {frame.begin() + 56, frame.end()}, nullptr, std::nullopt});
    }
    const auto start = Clock::now();
    for (auto& sender : senders) {
        sender.client = std::make_unique<FrameClient>(port);
        if (!sender.atOnce.empty()) {
            sender.client->SendRaw(sender.atOnce);
        }
    }

    FrameClient other(port);
    size_t unanswered = 0;
    for (int second = 0; second < 45; ++second) {
        for (auto& sender : senders) {
            if (sender.closedAfter || static_cast<size_t>(second) >= sender.trickled.size()) {
                continue;
            }
            try {
                sender.client->SendRaw({sender.trickled[second]});
            } catch (const std::exception&) {
            }
            if (sender.client->WaitForClose(10ms)) {
                sender.closedAfter = Clock::now() - start;
            }
        }
        other.Send(1, "ping " + std::to_string(second));
        auto reply = other.ReadFrame(2s);
        if (!reply || reply->body != "reply:ping " + std::to_string(second)) {
            ++unanswered;
        }
        if (std::all_of(senders.begin(), senders.end(),
                        [](const SlowSender& s) { return s.closedAfter.has_value(); })) {
            break;
        }
        std::this_thread::sleep_until(start + (second + 1) * 1s);
    }

    EXPECT_EQ(unanswered, 0u);
    for (const auto& sender : senders) {
        SCOPED_TRACE(sender.name);
        ASSERT_TRUE(sender.closedAfter);
        EXPECT_GE(*sender.closedAfter, 29s);
    }
    EXPECT_EQ(logger->Matching("Disconnecting client since read failed with error 110: ").size(), senders.size());
    EXPECT_TRUE(handler->Handled().size() >= 29 && handler->Handled()[0].body == "ping 0");
}

// Two handler threads and twelve parked polls: a request on the same server is answered at
// once, and every poll gets its "no event" answer ten seconds after it came.
TEST(TcpServerSlow, ParkedPollsDelayNeitherARequestNorEachOther) {
    PxIpcTest::ScopedTestEnvironment environment;
    auto logger = std::make_shared<RecordingLogger>();
    TcpServerImp server(kRegistry, true, logger);
    ASSERT_TRUE(server.Start("Events", "TestHost", nullptr, 0, 0));
    ASSERT_TRUE(Eventually([&] { return server.IsListening(); }));
    const auto port = static_cast<uint16_t>(server.Port());

    std::vector<std::unique_ptr<FrameClient>> pollers;
    for (int i = 0; i < 12; ++i) {
        pollers.push_back(std::make_unique<FrameClient>(port));
    }
    const auto polled = Clock::now();
    for (auto& poller : pollers) {
        poller->Send(3);
    }
    ASSERT_TRUE(Eventually([&] { return logger->Matching("Begin waiting 10s for events.").size() == 12; }, 3s));

    FrameClient requester(port);
    requester.Send(1, "request");
    auto reply = requester.ReadFrame(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header, PxIpcTest::Transport::EncodeHeader(56, 0, 0));

    for (auto& poller : pollers) {
        auto answer = poller->ReadFrame(13s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->flag, 4u);
        EXPECT_GE(Clock::now() - polled, 9900ms);
    }
    EXPECT_LT(Clock::now() - polled, 12s);
}

}  // namespace
