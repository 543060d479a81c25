// The example host as a user runs it: it prints where its servers listen and stops cleanly on
// a signal or after its idle time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "product_client.h"
#include "support/log_capture.h"
#include "support/test_environment.h"

namespace {

using namespace std::chrono_literals;

// A program of this build started with its standard output and error on a pipe.
class HostProcess {
public:
    // addressSpaceLimit, when not 0, caps the child's virtual memory (bytes), so that a host
    // that runs away fails its allocations instead of taking the machine's memory.
    explicit HostProcess(std::vector<std::string> arguments, rlim_t addressSpaceLimit = 0)
        : HostProcess(PXIPC_BINARY_DIR "/host/pxipc-host", std::move(arguments), addressSpaceLimit) {}
    // The product-side client instead of the host.
    static HostProcess Client(std::vector<std::string> arguments) {
        return HostProcess(PXIPC_BINARY_DIR "/tools/pxipc-client", std::move(arguments));
    }
    HostProcess(HostProcess&& other) noexcept
        : pid(std::exchange(other.pid, -1)), output(std::exchange(other.output, -1)),
          reaped(other.reaped), seen(std::move(other.seen)) {}

    HostProcess(const std::string& program, std::vector<std::string> arguments, rlim_t addressSpaceLimit = 0) {
        arguments.insert(arguments.begin(), program);
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            if (addressSpaceLimit != 0) {
                const rlimit limit{addressSpaceLimit, addressSpaceLimit};
                setrlimit(RLIMIT_AS, &limit);
            }
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for (auto& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        output = fds[0];
    }
    ~HostProcess() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0) {
            close(output);
        }
    }

    // Reads output until `text` appears or `limit` passes; true when it appeared.
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !ReadSome(static_cast<int>(left.count()))) {
                return seen.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // Waits for the exit (reading the rest of the output); the exit code, or -1.
    int WaitForExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            ReadSome(50);
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                while (ReadSome(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }

    pid_t Pid() const { return pid; }

    // The peak resident set (VmHWM of /proc/PID/status) in KiB, or nothing.
    std::optional<long> PeakResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return std::nullopt;
    }
    const std::string& Output() const { return seen; }

private:
    bool ReadSome(int timeoutMs) {
        pollfd fd{output, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) {
            return false;
        }
        char buffer[512];
        const ssize_t got = read(output, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid = -1;
    int output = -1;
    bool reaped = false;
    std::string seen;
};

class ExampleHost : public ::testing::Test {
protected:
    // Records of the registry of running servers that the process wrote.
    static std::size_t RecordsOf(pid_t pid) {
        std::size_t records = 0;
        for (const auto& record : PxIpcClient::ReadRegistry()) {
            if (record.processId == static_cast<uint64_t>(pid)) ++records;
        }
        return records;
    }


    PxIpcTest::ScopedTestEnvironment environment;
};

TEST_F(ExampleHost, PrintsBothPortsAndStopsOnEachSignal) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents",
                          "--identity", PXIPC_SOURCE_DIR "/config/demo-identity.json"});
        ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
        EXPECT_NE(std::string::npos, host.Output().find("request server \"HostTestServer\" listening on 127.0.0.1:"))
            << host.Output();
        EXPECT_NE(std::string::npos, host.Output().find("event server \"HostTestEvents\" listening on 127.0.0.1:"))
            << host.Output();

        EXPECT_EQ(RecordsOf(host.Pid()), 2u);

        kill(host.Pid(), signal);
        EXPECT_EQ(0, host.WaitForExit(20s)) << host.Output();
        EXPECT_NE(std::string::npos, host.Output().find(signal == SIGINT ? "SIGINT received" : "SIGTERM received"));
        EXPECT_NE(std::string::npos, host.Output().find("pxipc-host: stopped")) << host.Output();
        // Stopped cleanly, the host took both of its records out of the registry.
        EXPECT_EQ(RecordsOf(host.Pid()), 0u);
    }
}

// A Handshake runs on the host's UI thread, so its answer shows that the host delivers the
// server's work items.
TEST_F(ExampleHost, AnswersAHandshakeThroughItsUiThread) {
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();

    HostProcess client = HostProcess::Client({"--server", "HostTestServer", "--handshake", "request", "Logout"});
    EXPECT_EQ(0, client.WaitForExit(30s)) << client.Output();
    EXPECT_NE(std::string::npos, client.Output().find("\"SessionId\"")) << client.Output();
    EXPECT_NE(std::string::npos, client.Output().find("\"status\" : 3016")) << client.Output();
}

// Logging the demo user out is announced on the event channel; the polling client shows the
// event while it still waits for the next one.
TEST_F(ExampleHost, ClientToolShowsEventsAsTheyArrive) {
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents",
                      "--identity", PXIPC_SOURCE_DIR "/config/demo-identity.json"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    HostProcess poller = HostProcess::Client({"--server", "HostTestEvents", "poll", "3"});
    ASSERT_TRUE(host.WaitForText("Client connected. 1 client(s) connected currently.", 10s)) << host.Output();

    HostProcess logout = HostProcess::Client({"--server", "HostTestServer", "--handshake", "request", "Logout"});
    EXPECT_EQ(0, logout.WaitForExit(30s)) << logout.Output();
    EXPECT_TRUE(poller.WaitForText("\"MessageId\" : \"LoggedOut\"", 5s)) << poller.Output();
}

// Arrays nested `depth` deep, each level holding `width` numbers before the next level: small
// on the wire, but the text form indents every element by its depth.
std::string NestedArrays(int depth, int width) {
    std::string text;
    for (int level = 0; level < depth; ++level) {
        text += '[';
        for (int i = 0; i < width; ++i) text += "1,";
    }
    text += '1';
    text.append(static_cast<size_t>(depth), ']');
    return text;
}

std::string Envelope(const std::string& name, const std::string& signature, int64_t timestamp,
                     const std::string& bodyText) {
    return R"({"Authorization": {"Signature": ")" + signature + R"(", "Timestamp": )" +
           std::to_string(timestamp) + R"(}, "Payload": {"MessageId": ")" + name +
           R"(", "SessionId": "", "Body": )" + bodyText + "}}";
}

// Requests that a hostile product can make small: deeply nested, refused for their signature or
// their timestamp. Neither may cost the host more than a little memory or write a long line.
TEST_F(ExampleHost, DeeplyNestedRefusedRequestsKeepMemoryAndLogLinesSmall) {
    const std::string logFile = (environment.Root() / "host.log").string();
    environment.Set("PXSDK_LOG_FILE", logFile);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves terabytes of address space and keeps freed memory in quarantine:
    // neither a cap nor the resident set says anything about the host's own use then.
    constexpr bool kMeasuresMemory = false;
    constexpr rlim_t kRunawayCap = 0;
#else
    constexpr bool kMeasuresMemory = true;
    constexpr rlim_t kRunawayCap = 3ull << 30;
#endif
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"}, kRunawayCap);
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    std::optional<PxIpcClient::ServerRecord> server;
    for (const auto& record : PxIpcClient::ReadRegistry()) {
        if (record.processId == static_cast<uint64_t>(host.Pid()) && record.ServerName() == "HostTestServer") {
            server = record;
        }
    }
    ASSERT_TRUE(server);
    const long startKiB = host.PeakResidentKiB().value_or(0);

    const struct {
        const char* what;
        std::string text;
    } requests[] = {
        {"Login with a bad signature", Envelope("Login", "AAAA", PxIpcClient::NowSeconds(), NestedArrays(900, 60))},
        {"unsigned, stale, no session",
         Envelope("IsLoggedIn", "", PxIpcClient::NowSeconds() - 3600, NestedArrays(900, 1100))},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.what);
        PxIpcClient::FrameConnection connection;
        std::string error;
        ASSERT_TRUE(connection.Connect(static_cast<uint16_t>(server->port), error)) << error;
        connection.SetReceiveTimeout(60'000);
        PxIpcClient::Frame reply;
        EXPECT_TRUE(connection.RoundTrip(request.text, reply, error)) << error;
        EXPECT_TRUE(reply.message.empty()) << reply.message.substr(0, 200);
    }
    const std::optional<long> peakKiB = host.PeakResidentKiB();
    ASSERT_TRUE(peakKiB);
    std::printf("host peak RSS: %ld KiB at start, %ld KiB after the requests\n", startKiB, *peakKiB);
    if (kMeasuresMemory) {
        EXPECT_LT(*peakKiB, 64 * 1024);
    }

    kill(host.Pid(), SIGTERM);
    EXPECT_EQ(0, host.WaitForExit(20s)) << host.Output();
    const size_t longest = PxIpcTest::LongestLogRecord(logFile);
    std::printf("longest host log record: %zu bytes\n", longest);
    EXPECT_LT(longest, 4096u);
}

// Stopping answers a Login whose window is still open with failure; that answer must reach
// the product before the host closes the connection.
TEST_F(ExampleHost, StoppingAnswersAnOpenLoginBeforeItsConnectionCloses) {
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    HostProcess login = HostProcess::Client({"--server", "HostTestServer", "--handshake", "request", "Login"});
    ASSERT_TRUE(host.WaitForText("Finished executing asynchronous request Login", 15s)) << host.Output();

    kill(host.Pid(), SIGTERM);
    EXPECT_EQ(0, login.WaitForExit(20s)) << login.Output();
    EXPECT_NE(std::string::npos, login.Output().find("\"Result\" : false")) << login.Output();
    EXPECT_EQ(0, host.WaitForExit(20s)) << host.Output();
}

// The session of a product that has exited must not hand the user's token to whoever names it.
TEST_F(ExampleHost, TheSessionOfAnExitedProductServesNobody) {
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents",
                      "--identity", PXIPC_SOURCE_DIR "/config/demo-identity.json"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    HostProcess product = HostProcess::Client({"--server", "HostTestServer", "--handshake", "request", "IsLoggedIn"});
    ASSERT_EQ(0, product.WaitForExit(30s)) << product.Output();
    const std::string& said = product.Output();
    const size_t key = said.find("\"SessionId\" : \"");
    ASSERT_NE(key, std::string::npos) << said;
    const size_t start = key + std::string("\"SessionId\" : \"").size();
    const std::string sessionId = said.substr(start, said.find('"', start) - start);

    HostProcess other = HostProcess::Client({"--server", "HostTestServer", "--session", sessionId, "request",
                                             "GetOAuth2AccessToken"});
    EXPECT_EQ(0, other.WaitForExit(30s)) << other.Output();
    EXPECT_EQ(std::string::npos, other.Output().find("demo-access-token")) << other.Output();
    EXPECT_NE(std::string::npos, other.Output().find("\"ErrorMessage\" : \"Unknown session id " + sessionId + "\""))
        << other.Output();
    EXPECT_TRUE(host.WaitForText("Client disconnected: ", 5s)) << host.Output();
}

TEST_F(ExampleHost, QuitsAfterItsIdleTime) {
    HostProcess host({"--idle-exit", "1"});
    EXPECT_EQ(0, host.WaitForExit(20s)) << host.Output();
    EXPECT_NE(std::string::npos, host.Output().find("idle for 1 s, stopping")) << host.Output();
}

TEST_F(ExampleHost, RefusesBadArgumentsAndAFaultyIdentityFile) {
    const std::string faulty = (environment.Root() / "faulty.json").string();
    {
        FILE* file = std::fopen(faulty.c_str(), "w");
        ASSERT_NE(nullptr, file);
        std::fputs("{\"sever\": 1}", file);
        std::fclose(file);
    }
    const std::vector<std::vector<std::string>> cases = {
        {"--threads", "many"},
        {"--no-such-option", "1"},
        {"--server-name"},
        {"--identity", faulty},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.front());
        HostProcess host(arguments);
        EXPECT_EQ(1, host.WaitForExit(10s)) << host.Output();
    }
}

}  // namespace
