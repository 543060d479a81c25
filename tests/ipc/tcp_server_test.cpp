/*
 * Runs the TCP request and event servers over real loopback connections and judges them by three
 * outside signs: the lines a recording logger collects, the record they publish in the shared
 * registry, and the frames that clients get back. A test starts a server, waits until it listens,
 * takes its port from the server or from the registry record, and connects frame clients to it.
 * Work on the server's threads is awaited by polling or by waiting for a log line, so several
 * assertions depend on the exact log texts. The tests in the last group run on real idle and
 * refresh times and take many seconds.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ipc/ipc_server_info_shared_memory.h"
#include "ipc/tcp_server.h"
#include "ipc/tcp_server_imp.h"
#include "support/test_environment.h"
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

// The servers under test are given this name, while FindRecord goes through GetInstance(); the
// lookups work only as long as both lead to the same registry.
constexpr const char* kRegistry = "PXSDKIpcServers-v2";

// Linux keeps one entry per live thread in /proc/self/task, so the count covers the whole process,
// the test's own thread included.
size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Checks the condition before the deadline, so it runs at least once, then again every 5 ms. False
// comes back only when a check has failed and the time is up.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Matches on the process id as well as the name, so a record of the same name left by another
// process is not mistaken for this one. Gives nullopt both when there is no registry and when no
// record fits.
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

// The environment is declared first, so it is set up before the logger and handler and torn down
// after them. Servers live in the test bodies and are gone before any of these members.
class TcpServerTest : public ::testing::Test {
protected:
    // Returns only after the server listens or the wait has run out. It uses EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    std::unique_ptr<TcpServerImp> StartedServer(bool eventServer, const std::string& name) {
        auto server = std::make_unique<TcpServerImp>(kRegistry, eventServer, logger);
        EXPECT_TRUE(server->Start(name, "TestHost", eventServer ? nullptr : handler, 0, 0));
        EXPECT_TRUE(Eventually([&] { return server->IsListening(); }));
        return server;
    }

    // Counts over the whole test, because one logger is shared by all servers the test starts.
    size_t Count(const std::string& part) { return logger->Matching(part).size(); }

    PxIpcTest::ScopedTestEnvironment environment;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<TestRequestHandler> handler = std::make_shared<TestRequestHandler>();
};

// Stop() on a server that was never started succeeds silently, and a refused Start() must leave no
// thread, no log line and no state that blocks a later start.
TEST_F(TcpServerTest, StartWithoutANameStartsNothingAndLeavesTheServerStartable) {
    TcpServerImp server(kRegistry, false, logger);
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(logger->Lines().empty());

    const size_t threadsBefore = ThreadCount();
    EXPECT_FALSE(server.Start("", "TestHost", handler, 0, 0));
    // Gives a thread or log line that came late time to show up in the two checks below.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_TRUE(logger->Lines().empty());

    // Zero threads keeps the default of two request-handler threads beside the listener.
    EXPECT_TRUE(server.Start("Requests", "TestHost", handler, 0, 0));
    EXPECT_TRUE(Eventually([&] { return server.IsListening(); }));
    EXPECT_TRUE(Eventually([&] { return Count("Request handler thread started") == 2; }));
    EXPECT_EQ(Count("Connection listener thread started"), 1u);
    // Two handler threads and one listener make three; the check is a lower bound, so further
    // threads do no harm.
    EXPECT_GE(ThreadCount(), threadsBefore + 3);
    EXPECT_TRUE(logger->Contains("Starting server with 2 connection threads"));
}

TEST_F(TcpServerTest, ListensOnAnEphemeralLoopbackPortPublishedInTheRegistry) {
    Corvanta::Ipc::TcpServer server(kRegistry, logger);
    // Taken before the start, so that the record's time in whole seconds must lie between this
    // value and the time read after the lookup.
    const auto before = std::time(nullptr);
    ASSERT_TRUE(server.Start("Requests", "TestHost", handler, 3, 0));
    ASSERT_TRUE(Eventually([&] { return server.IsListening(); }));

    // Looked up once, without polling: the record has to be published by the time IsListening()
    // turns true.
    auto record = FindRecord("Requests");
    ASSERT_TRUE(record);
    ASSERT_NE(record->port, 0u);
    EXPECT_EQ(record->ProcessName(), "TestHost");
    EXPECT_GE(static_cast<time_t>(record->lastRequestTime), before);
    EXPECT_LE(static_cast<time_t>(record->lastRequestTime), std::time(nullptr));
    EXPECT_TRUE(logger->Contains("Started listening at 127.0.0.1:" + std::to_string(record->port)));
    EXPECT_TRUE(logger->Contains("Server:Requests:" + std::to_string(getpid()) + ":" +
                                 std::to_string(record->port) + ": Started listening"));

    // A product that found the port in the registry is served by the handler threads.
    FrameClient client(static_cast<uint16_t>(record->port));
    client.Send(1, "ping");
    auto reply = client.ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reply:ping");
    EXPECT_TRUE(logger->WaitFor("Client connected. 1 client(s) connected currently."));
}

// Walks through the results of PostEvent: 102 while the server is not started, 103 when it runs
// without a connection, 0 when the waiting clients were served, and 101 when a connection refuses
// events.
TEST_F(TcpServerTest, PostEventReportsWhetherEveryConnectionGotTheEvent) {
    Corvanta::Ipc::TcpEventServer events(kRegistry, logger);
    EXPECT_EQ(events.PostEvent("x", 1), 102);
    ASSERT_TRUE(events.Start("Events", "TestHost", nullptr));
    ASSERT_TRUE(Eventually([] { return FindRecord("Events").has_value(); }));
    EXPECT_EQ(events.PostEvent("x", 1), 103);

    const uint16_t port = static_cast<uint16_t>(FindRecord("Events")->port);
    FrameClient first(port);
    FrameClient second(port);
    // A frame with flag 3 opens a poll: the server holds it and answers with the next event.
    first.Send(3);
    second.Send(3);
    ASSERT_TRUE(logger->WaitFor("Client connected. 2 client(s) connected currently."));
    // Both polls must be open before the event is posted, since each client is expected to get it
    // as its answer.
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
    // The reply proves that the connection has been taken on, so the call below meets a refusing
    // connection (101) and not an empty server (103).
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

    // The two open polls would wait up to 10 s, so finishing within one second shows that Stop()
    // cuts them short.
    const auto start = Clock::now();
    EXPECT_TRUE(server->Stop());
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(first.WaitForClose(1s));
    EXPECT_TRUE(second.WaitForClose(1s));
    // Read without waiting, because the threads must have ended when Stop() returns: two handlers
    // and one listener.
    EXPECT_EQ(Count("Request handler thread is stopping"), 2u);
    EXPECT_EQ(Count("Connection listener thread is stopping"), 1u);
    EXPECT_TRUE(logger->Contains("Worker threads finished"));
    EXPECT_FALSE(FindRecord("Events"));
    EXPECT_EQ(server->PostEvent("x", 1), 102);

    // A second Stop() still reports success but must add no line to the log.
    const size_t lines = logger->Lines().size();
    EXPECT_TRUE(server->Stop());
    EXPECT_EQ(logger->Lines().size(), lines);
}

TEST_F(TcpServerTest, FifthIoLoopFailureCallsTheQuitCallback) {
    auto server = StartedServer(false, "Requests");
    // The posted handler throws inside the io_context, so the exception leaves its run loop and
    // reaches the listener thread.
    auto fail = [&](int n) {
        boost::asio::post(server->IoContext(), [n] { throw std::runtime_error("loop failure " + std::to_string(n)); });
    };
    for (int n = 1; n <= 4; ++n) {
        fail(n);
    }
    ASSERT_TRUE(logger->WaitFor("Connection listener thread retry count 3"));
    // The host sets its callback late; the listener thread gives it a few seconds.
    fail(5);
    // The fifth failure happens while no callback is set; setting it 300 ms later must still be in
    // time.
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
    ASSERT_TRUE(FindRecord("Requests"));
    const uint64_t listened = FindRecord("Requests")->lastRequestTime;

    // 17 s is longer than the refresh interval, so an unchanged time shows that age alone does not
    // cause a refresh.
    std::this_thread::sleep_for(17s);
    EXPECT_EQ(FindRecord("Requests")->lastRequestTime, listened) << "refreshed without a connection";

    FrameClient client(static_cast<uint16_t>(server.Port()));
    std::vector<uint64_t> times;
    const auto start = Clock::now();
    auto lastFrame = start;
    // The published time is already 17 s old, so the first refresh comes soon after connecting and
    // the second about 16 s later. A third would need more than 30 s, hence exactly two changes in
    // 19 s.
    while (Clock::now() - start < 19s) {
        // A frame about every 4 s keeps the client below the 10 s idle limit.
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
    // The clock starts only after the connection is logged, when the idle time may already be
    // running; the lower bound of 9.9 s allows for that.
    const auto start = Clock::now();

    ASSERT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently.", 13s));
    EXPECT_GE(Clock::now() - start, 9900ms);
    EXPECT_TRUE(logger->Contains("Disconnecting client since connection has been idle for 10s"));
    EXPECT_TRUE(client.WaitForClose(1s));
    // 103 and not 102: the server still runs, it just has no connection left.
    EXPECT_EQ(server.PostEvent("x", 1), 103);
}

}  // namespace
