// The example host under what a hostile or leaking local program can do to its sockets: floods
// of connections that close at once, from another account too, partial frames on every
// connection, and connections that hold their slots with frames that need no answer. After
// each, a product of the user is still answered at once.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "product_client.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_environment.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a product of the user must get: an answer within a second. The sanitizers slow the host
// several times over.
constexpr auto kAnswerWithin = PxIpcTest::kSanitized ? 5s : 1s;

// The example host with its log in a file; killed when the object goes.
class Host {
public:
    explicit Host(PxIpcTest::ScopedTestEnvironment& environment)
        : logFile_((environment.Root() / "host.log").string()) {
        environment.Set("PXSDK_LOG_FILE", logFile_);
        child_.emplace(PxIpcTest::ChildProcess::Spawn({PXIPC_BINARY_DIR "/host/pxipc-host", "--server-name",
                                                       "AbuseServer", "--event-server-name", "AbuseEvents"}));
    }

    // Waits until both servers are in the registry; their ports.
    bool WaitForServers() {
        return PxIpcTest::Eventually(
            [&] {
                for (const auto& record : PxIpcClient::ReadRegistry()) {
                    if (record.processId != static_cast<uint64_t>(child_->Pid())) continue;
                    if (record.ServerName() == "AbuseServer") requestPort = static_cast<uint16_t>(record.port);
                    if (record.ServerName() == "AbuseEvents") eventPort = static_cast<uint16_t>(record.port);
                }
                return requestPort != 0 && eventPort != 0;
            },
            15s, 20ms);
    }

    // The peak resident set (VmHWM) in KiB.
    long PeakResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(child_->Pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    std::string Log() const {
        std::ifstream file(logFile_);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    uint16_t requestPort = 0;
    uint16_t eventPort = 0;

private:
    std::string logFile_;
    std::optional<PxIpcTest::ChildProcess> child_;
};

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

int ConnectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that are only their descriptors, closed with the object.
struct Sockets {
    ~Sockets() {
        for (const int fd : fds) ::close(fd);
    }
    std::vector<int> fds;
};

std::string Header(uint64_t messageSize, uint32_t flag) {
    std::string header(56, '\0');
    const uint64_t headerSize = 56;
    std::memcpy(header.data(), &headerSize, 8);
    std::memcpy(header.data() + 8, &messageSize, 8);
    std::memcpy(header.data() + 16, &flag, 4);
    std::memcpy(header.data() + 20, "1.0", 3);
    return header;
}

// A request of the user's product on a fresh connection, answered within kAnswerWithin: on the
// request server an unsigned IsLoggedIn (answered "No session id"), on the event server a frame
// that asks for its empty reply.
void ExpectAnswered(uint16_t port, bool eventServer) {
    SCOPED_TRACE(eventServer ? "event server" : "request server");
    PxIpcClient::FrameConnection connection;
    std::string error;
    ASSERT_TRUE(connection.Connect(port, error)) << error;
    connection.SetReceiveTimeout(static_cast<int>(std::chrono::milliseconds(kAnswerWithin).count()));
    const std::string request = eventServer
                                    ? std::string()
                                    : PxIpcClient::BuildRequest("IsLoggedIn", "", Json::Value(Json::objectValue),
                                                                PxIpcClient::NowSeconds(), nullptr);
    PxIpcClient::Frame reply;
    ASSERT_TRUE(connection.RoundTrip(request, reply, error)) << error;
    if (!eventServer) {
        EXPECT_NE(std::string::npos, reply.message.find("No session id")) << reply.message;
    }
}

class TransportAbuse : public ::testing::Test {
protected:
    void SetUp() override {
        // A peer that the host closes mid-send must not end this process.
        signal(SIGPIPE, SIG_IGN);
        host.emplace(environment);
        ASSERT_TRUE(host->WaitForServers());
    }

    PxIpcTest::ScopedTestEnvironment environment;
    std::optional<Host> host;
};

// Connect, then close at once: the host finds a peer already gone, whose owner no table shows.
int ConnectAndClose(uint16_t requestPort, uint16_t eventPort, int times) {
    for (int i = 0; i < times; ++i) {
        for (const uint16_t port : {requestPort, eventPort}) {
            const int fd = ConnectTo(port);
            if (fd < 0) return 1;
            ::close(fd);
        }
    }
    return 0;
}

TEST_F(TransportAbuse, ConnectAndCloseFloodsOfTheUserAndAnotherAccountLeaveTheServersAnswering) {
    constexpr int kTimes = 2000;
    if (PxIpcTest::IsRoot()) {
        EXPECT_EQ(0,
                  PxIpcTest::RunAsNobody([&] { return ConnectAndClose(host->requestPort, host->eventPort, kTimes); }));
        ExpectAnswered(host->requestPort, false);
        ExpectAnswered(host->eventPort, true);
    } else {
        std::printf("not root: only the user's own flood is tried\n");
    }
    ASSERT_EQ(0, ConnectAndClose(host->requestPort, host->eventPort, kTimes));
    ExpectAnswered(host->requestPort, false);
    ExpectAnswered(host->eventPort, true);

    // Refusals are logged about once a second, with the count of those left out.
    const std::string log = host->Log();
    EXPECT_LT(Occurrences(log, "Refused a connection from"), 40u) << log.substr(0, 4000);
}

// Every connection holds all but the last byte of a 1 MiB frame.
TEST_F(TransportAbuse, PartialFramesOnEveryConnectionKeepTheHostSmall) {
    constexpr size_t kConnections = 512;
    constexpr uint64_t kFrame = 1024 * 1024;
    const std::string header = Header(kFrame, 1);
    const std::string body(kFrame - 1, 'x');
    Sockets sockets;
    std::vector<size_t> sent;
    for (const uint16_t port : {host->requestPort, host->eventPort}) {
        for (size_t i = 0; i < kConnections; ++i) {
            const int fd = ConnectTo(port);
            ASSERT_GE(fd, 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            sockets.fds.push_back(fd);
            sent.push_back(0);
        }
    }
    // Sends on every connection as far as each takes, until each is done or dropped.
    const std::string frame = header + body;
    const auto deadline = Clock::now() + 60s;
    for (bool busy = true; busy && Clock::now() < deadline;) {
        busy = false;
        bool progress = false;
        for (size_t i = 0; i < sockets.fds.size(); ++i) {
            if (sent[i] == frame.size()) continue;
            const ssize_t got = ::send(sockets.fds[i], frame.data() + sent[i], frame.size() - sent[i], MSG_NOSIGNAL);
            if (got > 0) {
                sent[i] += static_cast<size_t>(got);
                progress = true;
            } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                sent[i] = frame.size();  // dropped by the host
                continue;
            }
            busy = busy || sent[i] < frame.size();
        }
        if (!progress) std::this_thread::sleep_for(1ms);
    }

    ExpectAnswered(host->requestPort, false);
    ExpectAnswered(host->eventPort, true);
    const long peakKiB = host->PeakResidentKiB();
    std::printf("host peak RSS after 2 x %zu partial frames: %ld KiB\n", kConnections, peakKiB);
    if (!PxIpcTest::kSanitized) {
        EXPECT_LT(peakKiB, 128 * 1024);
    }
}

// Beyond the connection limit, silent connections make room for a product.
TEST_F(TransportAbuse, SilentConnectionsBeyondTheLimitLeaveRoomForAProduct) {
    Sockets sockets;
    for (int i = 0; i < 600; ++i) {
        const int fd = ConnectTo(host->requestPort);
        ASSERT_GE(fd, 0);
        sockets.fds.push_back(fd);
    }
    ExpectAnswered(host->requestPort, false);
}

class TransportAbuseSlow : public TransportAbuse {};

// 512 connections send a frame that needs no answer every 5 s: never idle, yet a product gets in.
TEST_F(TransportAbuseSlow, ConnectionsThatSendOnlyEmptyFramesLeaveRoomForAProduct) {
    Sockets sockets;
    const std::string empty = Header(0, 0);
    for (int i = 0; i < 512; ++i) {
        const int fd = ConnectTo(host->requestPort);
        ASSERT_GE(fd, 0);
        sockets.fds.push_back(fd);
    }
    for (int round = 0; round < 2; ++round) {
        if (round > 0) std::this_thread::sleep_for(5s);
        for (const int fd : sockets.fds) {
            ::send(fd, empty.data(), empty.size(), MSG_NOSIGNAL);
        }
    }
    std::this_thread::sleep_for(500ms);
    ExpectAnswered(host->requestPort, false);
}

}  // namespace
