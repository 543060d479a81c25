// The example host as a user runs it: it prints where its servers listen and stops cleanly on
// a signal or after its idle time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json_text.h"
#include "product_client.h"
#include "registry/shared_dir.h"
#include "registry/shared_memory_reader.h"
#include "support/child_process.h"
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
        : pid(std::exchange(other.pid, -1)),
          output(std::exchange(other.output, -1)),
          reaped(other.reaped),
          seen(std::move(other.seen)) {}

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
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

    static std::string SegmentFile() {
        std::string dir;
        Corvanta::Ipc::get_shared_dir(dir);
        return dir + "/" + Corvanta::Ipc::IpcServerInfoSharedMemory::kRegistryName;
    }

    // A host serving "HostTestServer" whose log lines go to a file, for tests that do not read
    // its output while they work: a full pipe would stop it.
    HostProcess StartQuietHost() {
        environment.Set("PXSDK_LOG_FILE", (environment.Root() / "host.log").string());
        return HostProcess({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
    }

    PxIpcTest::ScopedTestEnvironment environment;
};

// A damaged registry segment left by someone else: version 1, an item count far beyond what
// any segment holds, zeros after. The next host still starts and lists both of its servers.
TEST_F(ExampleHost, StartsAndListsBothServersOverAPlantedSegmentWithAHugeCount) {
    const std::pair<const char*, off_t> files[] = {
        {"8 bytes", 8}, {"512 KiB", 512 << 10}, {"1 GiB, sparse", off_t{1} << 30}};
    for (const auto& [name, size] : files) {
        SCOPED_TRACE(name);
        {
            std::ofstream out(SegmentFile(), std::ios::binary | std::ios::trunc);
            const uint32_t header[2] = {1u, 0x3a000000u};
            out.write(reinterpret_cast<const char*>(header), sizeof(header));
        }
        // Private to its user, as the registry makes its own files.
        chmod(SegmentFile().c_str(), 0600);
        ASSERT_EQ(truncate(SegmentFile().c_str(), size), 0);

        const auto started = std::chrono::steady_clock::now();
        HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
        ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 60s)) << host.Output();
        const auto seen =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(RecordsOf(host.Pid()), 2u);
        std::printf("planted segment of %s: both servers listed %lld ms after the start\n", name,
                    static_cast<long long>(seen.count()));
        RecordProperty(std::string("listed_ms_") + std::to_string(size), std::to_string(seen.count()));
        kill(host.Pid(), SIGTERM);
        EXPECT_EQ(0, host.WaitForExit(20s)) << host.Output();
    }
}

TEST_F(ExampleHost, PrintsBothPortsAndStopsOnEachSignal) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents", "--identity",
                          PXIPC_SOURCE_DIR "/config/demo-identity.json"});
        ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\" listening on 127.0.0.1:", 15s)) << host.Output();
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
    // Nobody is signed in: the Logout itself is refused.
    EXPECT_EQ(3, client.WaitForExit(30s)) << client.Output();
    EXPECT_NE(std::string::npos, client.Output().find("\"SessionId\"")) << client.Output();
    EXPECT_NE(std::string::npos, client.Output().find("\"status\" : 3016")) << client.Output();
}

// Logging the demo user out is announced on the event channel; the polling client shows the
// event while it still waits for the next one.
TEST_F(ExampleHost, ClientToolShowsEventsAsTheyArrive) {
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents", "--identity",
                      PXIPC_SOURCE_DIR "/config/demo-identity.json"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    HostProcess poller = HostProcess::Client({"--server", "HostTestEvents", "poll", "3"});
    ASSERT_TRUE(host.WaitForText("Client connected. 1 client(s) connected currently.", 10s)) << host.Output();

    HostProcess logout = HostProcess::Client({"--server", "HostTestServer", "--handshake", "request", "Logout"});
    EXPECT_EQ(0, logout.WaitForExit(30s)) << logout.Output();
    EXPECT_TRUE(poller.WaitForText("\"MessageId\" : \"LoggedOut\"", 5s)) << poller.Output();
}

// Another local account could hand-shake with the key every product ships and read the user's
// tokens: the host serves only its own user and root, whatever the peer sends.
TEST_F(ExampleHost, ServesOnlyItsOwnUserAndRoot) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    const auto server = PxIpcClient::FindServer("HostTestServer");
    ASSERT_TRUE(server);
    const std::string port = std::to_string(server->port);

    // The client tool as nobody (65534), given the port since the registry is not nobody's.
    const int nobody = PxIpcTest::RunAsNobody([&] {
        HostProcess client = HostProcess::Client({"--port", port, "--handshake", "request", "Logout"});
        const int code = client.WaitForExit(30s);
        return client.Output().find("\"SessionId\"") != std::string::npos ? 100 : code;
    });
    EXPECT_NE(nobody, 100) << "another user's client got a session";
    EXPECT_NE(nobody, 0);
    EXPECT_NE(nobody, -1) << "the refused client did not end";
    EXPECT_TRUE(host.WaitForText("Refused a connection from 127.0.0.1:", 10s)) << host.Output();
    EXPECT_NE(std::string::npos, host.Output().find("owned by uid 65534")) << host.Output();

    HostProcess own = HostProcess::Client({"--port", port, "--handshake", "request", "Logout"});
    // Served, though nobody is signed in to log out.
    EXPECT_EQ(3, own.WaitForExit(30s)) << own.Output();
    EXPECT_NE(std::string::npos, own.Output().find("\"SessionId\"")) << own.Output();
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

// The memory tests' bounds hold only without the sanitizers, whose shadow memory counts in the
// host's resident set; without them an address-space cap stops a runaway host early.
constexpr bool kMeasuresMemory = !PxIpcTest::kSanitized;
constexpr rlim_t kRunawayCap = kMeasuresMemory ? 3ull << 30 : 0;

// The registry's record of the request server "HostTestServer" that the process started.
std::optional<PxIpcClient::ServerRecord> HostTestServerOf(pid_t pid) {
    for (const auto& record : PxIpcClient::ReadRegistry()) {
        if (record.processId == static_cast<uint64_t>(pid) && record.ServerName() == "HostTestServer") {
            return record;
        }
    }
    return std::nullopt;
}

// Sends one request on a connection of its own and reads the reply.
PxIpcClient::Frame RoundTrip(const PxIpcClient::ServerRecord& server, const std::string& text) {
    PxIpcClient::FrameConnection connection;
    std::string error;
    PxIpcClient::Frame reply;
    EXPECT_TRUE(connection.Connect(static_cast<uint16_t>(server.port), error)) << error;
    connection.SetReceiveTimeout(60'000);
    EXPECT_TRUE(connection.RoundTrip(text, reply, error)) << error;
    return reply;
}

std::string Envelope(const std::string& name, const std::string& signature, int64_t timestamp,
                     const std::string& bodyText) {
    return R"({"Authorization": {"Signature": ")" + signature + R"(", "Timestamp": )" + std::to_string(timestamp) +
           R"(}, "Payload": {"MessageId": ")" + name + R"(", "SessionId": "", "Body": )" + bodyText + "}}";
}

// Requests that a hostile product can make small: deeply nested, refused for their signature or
// their timestamp. Neither may cost the host more than a little memory or write a long line.
TEST_F(ExampleHost, DeeplyNestedRefusedRequestsKeepMemoryAndLogLinesSmall) {
    const std::string logFile = (environment.Root() / "host.log").string();
    environment.Set("PXSDK_LOG_FILE", logFile);
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"}, kRunawayCap);
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    const std::optional<PxIpcClient::ServerRecord> server = HostTestServerOf(host.Pid());
    ASSERT_TRUE(server);
    const long startKiB = host.PeakResidentKiB().value_or(0);

    const struct {
        const char* what;
        std::string text;
    } requests[] = {
        // 900 levels are refused as they are read; 60 reach the signature and timestamp checks.
        {"Login with a bad signature", Envelope("Login", "AAAA", PxIpcClient::NowSeconds(), NestedArrays(900, 60))},
        {"Login with a bad signature, 60 deep",
         Envelope("Login", "AAAA", PxIpcClient::NowSeconds(), NestedArrays(60, 1000))},
        // Just under the largest frame the transport takes (1 MiB).
        {"unsigned, stale, no session",
         Envelope("IsLoggedIn", "", PxIpcClient::NowSeconds() - 3600, NestedArrays(900, 520))},
        {"unsigned, stale, no session, 60 deep",
         Envelope("IsLoggedIn", "", PxIpcClient::NowSeconds() - 3600, NestedArrays(60, 1000))},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.what);
        const PxIpcClient::Frame reply = RoundTrip(*server, request.text);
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

// Requests of many small elements, near the largest frame the transport takes (1 MiB), that
// decode but are refused, for their session or their signature: the host holds the parsed
// request once, not a copy per step.
TEST_F(ExampleHost, LargeRefusedRequestsKeepMemorySmall) {
    const struct {
        const char* what;
        std::string text;
        const char* answer;  // in the reply; none for a request that gets no reply
    } requests[] = {
        {"60 levels deep", Envelope("IsLoggedIn", "", PxIpcClient::NowSeconds(), NestedArrays(60, 8500)),
         "No session id"},
        {"one level", Envelope("IsLoggedIn", "", PxIpcClient::NowSeconds(), NestedArrays(1, 510000)), "No session id"},
        {"Login with a bad signature, one level",
         Envelope("Login", "AAAA", PxIpcClient::NowSeconds(), NestedArrays(1, 510000)), nullptr},
    };
    // Each request goes to a host of its own: memory that an earlier request freed may stay with
    // the allocator and hide the next one's growth.
    for (const auto& request : requests) {
        SCOPED_TRACE(request.what);
        HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"}, kRunawayCap);
        ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
        const std::optional<PxIpcClient::ServerRecord> server = HostTestServerOf(host.Pid());
        ASSERT_TRUE(server);
        const long beforeKiB = host.PeakResidentKiB().value_or(0);
        const PxIpcClient::Frame reply = RoundTrip(*server, request.text);
        if (request.answer) {
            EXPECT_NE(std::string::npos, reply.message.find(request.answer)) << reply.message.substr(0, 200);
        } else {
            EXPECT_TRUE(reply.message.empty()) << reply.message.substr(0, 200);
        }
        const std::optional<long> afterKiB = host.PeakResidentKiB();
        ASSERT_TRUE(afterKiB);
        std::printf("host peak RSS (%s): %ld KiB before, %ld KiB after\n", request.what, beforeKiB, *afterKiB);
        // The parsed tree itself costs about 50 MB; two trees of it, as a copy of it makes, near 100.
        if (kMeasuresMemory) {
            EXPECT_LT(*afterKiB - beforeKiB, 80 * 1024);
        }
        kill(host.Pid(), SIGTERM);
        EXPECT_EQ(0, host.WaitForExit(20s)) << host.Output();
    }
}

// Stopping answers a Login whose window is still open with failure; that answer must reach
// the product before the host closes the connection.
TEST_F(ExampleHost, StoppingAnswersAnOpenLoginBeforeItsConnectionCloses) {
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    HostProcess login = HostProcess::Client({"--server", "HostTestServer", "--handshake", "request", "Login"});
    ASSERT_TRUE(host.WaitForText("Finished executing asynchronous request Login", 15s)) << host.Output();

    kill(host.Pid(), SIGTERM);
    EXPECT_EQ(3, login.WaitForExit(20s)) << login.Output();
    EXPECT_NE(std::string::npos, login.Output().find("\"Result\" : false")) << login.Output();
    EXPECT_EQ(0, host.WaitForExit(20s)) << host.Output();
}

// The session of a product that has exited must not hand the user's token to whoever names it.
TEST_F(ExampleHost, TheSessionOfAnExitedProductServesNobody) {
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents", "--identity",
                      PXIPC_SOURCE_DIR "/config/demo-identity.json"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    HostProcess product = HostProcess::Client({"--server", "HostTestServer", "--handshake", "request", "IsLoggedIn"});
    ASSERT_EQ(0, product.WaitForExit(30s)) << product.Output();
    const std::string& said = product.Output();
    const size_t key = said.find("\"SessionId\" : \"");
    ASSERT_NE(key, std::string::npos) << said;
    const size_t start = key + std::string("\"SessionId\" : \"").size();
    const std::string sessionId = said.substr(start, said.find('"', start) - start);

    HostProcess other =
        HostProcess::Client({"--server", "HostTestServer", "--session", sessionId, "request", "GetOAuth2AccessToken"});
    EXPECT_EQ(3, other.WaitForExit(30s)) << other.Output();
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
        {"--threads", "-1"},
        {"--threads", "2000"},
        {"--no-such-option", "1"},
        {"--server-name"},
        {"--identity", faulty},
        // One name for both servers: products could not tell the event server's record apart.
        {"--server-name", "HostTestSame", "--event-server-name", "HostTestSame"},
        {"--event-server-name", "PxSSOServer"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        HostProcess host(arguments);
        EXPECT_EQ(1, host.WaitForExit(10s)) << host.Output();
        EXPECT_EQ(std::string::npos, host.Output().find("listening on")) << host.Output();
    }
    HostProcess bounded({"--threads", "64", "--idle-exit", "1"});
    EXPECT_EQ(0, bounded.WaitForExit(20s)) << bounded.Output();
}

// Started under the usual soft limit of 1,024 open files, the host raises it to the hard limit
// before its servers start, so that neither takes fewer connections than it could.
TEST_F(ExampleHost, RaisesItsSoftOpenFileLimitToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 1024) {
        GTEST_SKIP() << "the hard limit of open files, " << saved.rlim_max << ", leaves nothing to raise";
    }
    const rlimit usual{1024, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    std::optional<HostProcess> host;
    host.emplace(std::vector<std::string>{"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(host->WaitForText("event server \"HostTestEvents\"", 15s)) << host->Output();

    std::ifstream limits("/proc/" + std::to_string(host->Pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    unsigned long long soft = 0;
    unsigned long long hard = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Max open files %llu %llu", &soft, &hard), 2) << line;
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(hard, saved.rlim_max);
    EXPECT_EQ(std::string::npos, host->Output().find("Accepting at most")) << host->Output();
    kill(host->Pid(), SIGTERM);
    EXPECT_EQ(0, host->WaitForExit(20s)) << host->Output();
}

// A registry the host cannot use (a directory stands at the segment's name) keeps its servers
// unlisted: products cannot find them, and the host says so on its standard error rather than
// among its ports.
TEST_F(ExampleHost, SaysOnItsStandardErrorThatItsServersCannotBeListed) {
    std::filesystem::create_directory(SegmentFile());
    environment.Set("PXSDK_LOG_FILE", (environment.Root() / "host.log").string());
    // Only the host's standard error reaches the pipe.
    HostProcess host("/bin/sh",
                     {"-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", PXIPC_BINARY_DIR "/host/pxipc-host", "--server-name",
                      "HostTestServer", "--event-server-name", "HostTestEvents", "--ready-timeout", "2"});
    EXPECT_TRUE(host.WaitForText("event server \"HostTestEvents\" cannot be listed", 30s)) << host.Output();
    EXPECT_NE(std::string::npos, host.Output().find("request server \"HostTestServer\" cannot be listed"))
        << host.Output();
    kill(host.Pid(), SIGTERM);
    EXPECT_EQ(0, host.WaitForExit(20s)) << host.Output();
}

// pxipc-client as a script uses it: its exit code and one line on standard error say what
// happened, whether the server could not be reached or answered with a refusal.
class ClientTool : public ExampleHost {
protected:
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
        const char* said;  // in the output
    };

    void Expect(const Case& c) {
        SCOPED_TRACE(c.what);
        HostProcess client = HostProcess::Client(c.arguments);
        EXPECT_EQ(c.exitCode, client.WaitForExit(30s)) << client.Output();
        EXPECT_NE(std::string::npos, client.Output().find(c.said)) << client.Output();
    }

    // Plants a record of a server whose process has ended.
    void PlantEndedServer(const char* name) {
        PxIpcClient::ServerRecord record("HostTestGone", "gone", 4242, 1);
        // Above the kernel's largest process id (4,194,304): no process has it.
        record.processId = 0x7ffffff0;
        std::snprintf(record.serverName, sizeof record.serverName, "%s", name);
        auto* bytes = new char[sizeof record];
        std::memcpy(bytes, &record, sizeof record);
        {
            Corvanta::StdUtil::SharedMemoryDescriptor descriptor(
                Corvanta::Ipc::IpcServerInfoSharedMemory::kRegistryName, nullptr);
            Corvanta::StdUtil::SharedMemoryWriter<PxIpcClient::ServerRecord> writer(descriptor,
                                                                                    Corvanta::StdUtil::OpenReadWrite);
            ASSERT_EQ(writer.Write({Corvanta::StdUtil::SharedMemoryItem(bytes, sizeof record)}), 1);
        }
        ASSERT_EQ(PxIpcClient::ReadRegistry().size(), 1u);
    }
};

TEST_F(ClientTool, ExitCodesAndLinesSayWhatHappened) {
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents", "--identity",
                      PXIPC_SOURCE_DIR "/config/demo-identity.json"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    const std::string otherKey = (environment.Root() / "other-key.pem").string();
    ASSERT_EQ(0, std::system(("openssl genrsa -traditional -out '" + otherKey + "' 2048 2>/dev/null").c_str()));

    const Case cases[] = {
        {"answered", {"--server", "HostTestServer", "--handshake", "request", "IsLoggedIn"}, 0, "\"Result\" : true"},
        {"Result false",
         {"--server", "HostTestServer", "request", "Logout"},
         3,
         "the server answered Logout with Result false: No session id"},
        {"unknown request",
         {"--server", "HostTestServer", "--handshake", "request", "NoSuchRequest"},
         3,
         "the server does not know the request NoSuchRequest"},
        {"another key",
         {"--server", "HostTestServer", "--handshake", "--key", otherKey, "request", "IsLoggedIn"},
         3,
         "the server refused the Handshake: the signature did not verify, or the key is not the product key"},
        {"poll of the request server", {"--server", "HostTestServer", "poll"}, 1, "events come from the event server"},
        {"no such server",
         {"--server", "HostTestNobody", "request", "IsLoggedIn"},
         1,
         "no running server named \"HostTestNobody\" in "},
        {"unknown option", {"--sever", "HostTestServer", "request", "IsLoggedIn"}, 2, "unknown option --sever"},
        {"bad timeout", {"--timeout", "soon", "--server", "HostTestServer", "poll"}, 2, "after --timeout"},
    };
    for (const Case& c : cases) Expect(c);
    // A refused handshake ends the run: no request goes out without its session.
    HostProcess refused =
        HostProcess::Client({"--server", "HostTestServer", "--handshake", "--key", otherKey, "request", "IsLoggedIn"});
    refused.WaitForExit(30s);
    EXPECT_EQ(std::string::npos, refused.Output().find("No session id")) << refused.Output();

    // The usage goes to standard output, for a pager.
    HostProcess help("/bin/sh", {"-c", "exec \"$0\" --help 2>/dev/null", PXIPC_BINARY_DIR "/tools/pxipc-client"});
    EXPECT_EQ(0, help.WaitForExit(30s)) << help.Output();
    for (const char* option : {"--timeout SECONDS", "--no-reply", "--timestamp", "--product", "poll [COUNT]"}) {
        EXPECT_NE(std::string::npos, help.Output().find(option)) << option << "\n" << help.Output();
    }
}

// A server that takes the connection and never answers: the client gives up after its timeout.
TEST_F(ClientTool, GivesUpOnAFrozenServerAfterItsTimeout) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"request", "IsLoggedIn"}, std::vector<std::string>{"poll"}}) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> arguments{"--port", port, "--timeout", "1"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        HostProcess client = HostProcess::Client(arguments);
        EXPECT_EQ(1, client.WaitForExit(30s)) << client.Output();
        EXPECT_NE(std::string::npos, client.Output().find("timed out")) << client.Output();
    }
    close(listener);
}

TEST_F(ClientTool, ListShowsOnlyRunningServersAndNamesTheRegistryItRead) {
    {
        const PxIpcTest::ScopedTestEnvironment empty;
        Expect({"no registry", {"list"}, 1, ("no registry of running servers at " + SegmentFile()).c_str()});
    }

    ASSERT_NO_FATAL_FAILURE(PlantEndedServer("HostTestGone"));
    {
        HostProcess list = HostProcess::Client({"list"});
        EXPECT_EQ(1, list.WaitForExit(30s)) << list.Output();
        EXPECT_EQ(std::string::npos, list.Output().find("HostTestGone port")) << list.Output();
        EXPECT_NE(std::string::npos, list.Output().find("left out 1 record(s) of processes that have ended"))
            << list.Output();
        EXPECT_NE(std::string::npos, list.Output().find("no running server in " + SegmentFile())) << list.Output();
    }

    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    HostProcess list = HostProcess::Client({"list"});
    EXPECT_EQ(0, list.WaitForExit(30s)) << list.Output();
    EXPECT_NE(std::string::npos, list.Output().find("HostTestServer port ")) << list.Output();
    EXPECT_EQ(std::string::npos, list.Output().find("HostTestGone port")) << list.Output();
    // The time of the last request as a date and time, UTC.
    const size_t time = list.Output().find("last request ");
    ASSERT_NE(time, std::string::npos) << list.Output();
    const std::string stamp = list.Output().substr(time + 13, 20);
    EXPECT_EQ(stamp.size(), 20u);
    EXPECT_EQ(stamp.substr(4, 1) + stamp.substr(7, 1) + stamp.substr(10, 1) + stamp.substr(19, 1), "--TZ") << stamp;
}

namespace fs = std::filesystem;

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host as the only server of the environment; it started once both servers are listed.
class ExampleHostStart : public ::testing::Test {
protected:
    // Starts the host, waits (generously) until it prints both servers and reports how long
    // that took; true when both listen and products find the request server in the registry.
    bool StartHostAndFindIt(const char* what) {
        const auto start = std::chrono::steady_clock::now();
        host.emplace(
            std::vector<std::string>{"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
        const bool printed = host->WaitForText("event server \"HostTestEvents\" listening on 127.0.0.1:", 60s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("[ %s ] both servers printed after %lld ms\n", what, static_cast<long long>(took.count()));
        RecordProperty(std::string("start_ms_") + what, std::to_string(took.count()));
        EXPECT_NE(std::string::npos, host->Output().find("request server \"HostTestServer\" listening on 127.0.0.1:"))
            << host->Output();
        EXPECT_NE(std::string::npos, host->Output().find("event server \"HostTestEvents\" listening on 127.0.0.1:"))
            << host->Output();
        const auto found = PxIpcClient::FindServer("HostTestServer");
        EXPECT_TRUE(found && found->processId == static_cast<uint64_t>(host->Pid())) << host->Output();
        HostProcess list = HostProcess::Client({"list"});
        EXPECT_EQ(0, list.WaitForExit(30s)) << list.Output();
        EXPECT_NE(std::string::npos, list.Output().find("HostTestEvents")) << list.Output();
        return printed && found && found->processId == static_cast<uint64_t>(host->Pid());
    }

    PxIpcTest::ScopedTestEnvironment environment;
    std::optional<HostProcess> host;
};

// Another account (uid 65534) plants levels of the user's chain below the product level, which
// every account may write, before the user's host first starts. The host must leave the
// user's files alone, make no file open to others, and still be found by products.
class ExampleHostHostileLevels : public ExampleHostStart {
protected:
    void SetUp() override {
        if (!PxIpcTest::IsRoot()) {
            GTEST_SKIP() << "needs root to plant levels as another account (uid 65534)";
        }
        fs::permissions(environment.Root(), fs::perms(0755));
        fs::create_directories(ProductLevel());
        fs::permissions(ProductLevel(), fs::perms(01777));
        fs::create_directories(folder / "Documents");
        std::ofstream(folder / "thesis.txt") << "chapter one";
        std::ofstream(folder / "Documents" / "notes.txt") << "notes";
    }

    fs::path ProductLevel() const { return environment.ProgramData() / "Corvanta" / "PXSDK"; }
    fs::path UserLevel() const { return ProductLevel() / "686F6D65"; }
    fs::path BootLevel() const { return UserLevel() / "interprocess" / Corvanta::Ipc::GetBootStamp(); }

    void PlantAsOtherAccount(const std::function<void(std::error_code&)>& plant) {
        ASSERT_EQ(0, PxIpcTest::RunAsNobody([&] {
                      std::error_code ec;
                      plant(ec);
                      return ec ? 1 : 0;
                  }));
    }

    void ExpectUserFilesUntouchedAndServerFilesPrivate() {
        EXPECT_EQ(FileText(folder / "thesis.txt"), "chapter one");
        EXPECT_EQ(FileText(folder / "Documents" / "notes.txt"), "notes");
        for (const fs::path& tree : {environment.ProgramData(), environment.DataHome()}) {
            for (const auto& entry : fs::recursive_directory_iterator(tree)) {
                struct stat st {};
                ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
                if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
                    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
                }
            }
        }
    }

    fs::path folder = environment.Root() / "folder";
};

TEST_F(ExampleHostHostileLevels, UserLevelWithALinkToTheUsersFolder) {
    PlantAsOtherAccount([&](std::error_code& ec) {
        fs::create_directory(UserLevel(), ec);
        fs::permissions(UserLevel(), fs::perms(0777), ec);
        fs::create_directory_symlink(folder, UserLevel() / "interprocess", ec);
    });

    ASSERT_TRUE(StartHostAndFindIt("user level with a link"));
    ExpectUserFilesUntouchedAndServerFilesPrivate();
}

TEST_F(ExampleHostHostileLevels, OpenLevelsWithTheRegistryLinkedToTheUsersFile) {
    PlantAsOtherAccount([&](std::error_code& ec) {
        fs::create_directories(BootLevel(), ec);
        for (const fs::path& level : {UserLevel(), UserLevel() / "interprocess", BootLevel()}) {
            fs::permissions(level, fs::perms(01777), ec);
        }
        fs::create_symlink(folder / "thesis.txt", BootLevel() / "PXSDKIpcServers-v2", ec);
    });

    ASSERT_TRUE(StartHostAndFindIt("open levels with a linked registry"));
    ExpectUserFilesUntouchedAndServerFilesPrivate();
    // Nothing of the host's went into the other account's levels.
    EXPECT_EQ(std::distance(fs::directory_iterator(BootLevel()), fs::directory_iterator()), 1);
}

// Whoever owns the product level may rename the user's levels in it at any moment, so the host
// and its products must both leave another account's product level for the private fallback.
TEST_F(ExampleHostHostileLevels, ProductLevelOfAnotherAccount) {
    fs::remove(ProductLevel());
    fs::permissions(ProductLevel().parent_path(), fs::perms(01777));
    PlantAsOtherAccount([&](std::error_code& ec) {
        fs::create_directory(ProductLevel(), ec);
        fs::permissions(ProductLevel(), fs::perms(01777), ec);
    });

    ASSERT_TRUE(StartHostAndFindIt("product level of another account"));
    ExpectUserFilesUntouchedAndServerFilesPrivate();
    EXPECT_TRUE(fs::is_empty(ProductLevel()));
}

// A lock file planted in the shared directory as a process that died left it.
void PlantRegistryLock(const std::string& bytes) {
    std::string dir;
    Corvanta::Ipc::get_shared_dir(dir);
    const fs::path lock = fs::path(dir) / "PXSDKIpcServers-v2.lock";
    std::ofstream(lock, std::ios::binary) << bytes;
    fs::permissions(lock, fs::perms(0600));
}

// Initialisation word, four unused bytes, lock word.
std::string LockFileBytes(uint32_t init, uint32_t lock) {
    std::string bytes(12, '\0');
    std::memcpy(bytes.data(), &init, 4);
    std::memcpy(bytes.data() + 8, &lock, 4);
    return bytes;
}

// Its creator died before sizing or initialising it: the host waits only a short grace.
TEST_F(ExampleHostStart, StartsPastALockFileNeverInitialised) {
    for (const auto& [what, bytes] :
         {std::pair{"empty lock file", std::string()}, std::pair{"uninitialised lock file", LockFileBytes(0, 1)}}) {
        SCOPED_TRACE(what);
        PlantRegistryLock(bytes);
        ASSERT_TRUE(StartHostAndFindIt(what));
        kill(host->Pid(), SIGTERM);
        EXPECT_EQ(0, host->WaitForExit(20s)) << host->Output();
    }
}

class ExampleHostStartSlow : public ExampleHostStart {};

// The lock's holder died: the host waits the lock out, replaces its file and is listed.
TEST_F(ExampleHostStartSlow, StartsPastALockHeldByADeadProcess) {
    PlantRegistryLock(LockFileBytes(2, 1));
    ASSERT_TRUE(StartHostAndFindIt("lock held by a dead process"));
    EXPECT_NE(std::string::npos, host->Output().find("Locked inter-process mutex successfully")) << host->Output();
}

// A product's connection to the host's request server that signs what must be signed.
class ProductConnection {
public:
    explicit ProductConnection(const PxIpcClient::ServerRecord& server) {
        std::string error;
        signer = PxIpcClient::RequestSigner::FromPemFile(PxIpcClient::RequestSigner::DefaultKeyPath(), error);
        EXPECT_TRUE(signer) << error;
        EXPECT_TRUE(connection.Connect(static_cast<uint16_t>(server.port), error)) << error;
        connection.SetReceiveTimeout(60'000);
    }

    std::string Text(const std::string& name, const Json::Value& body) const {
        return PxIpcClient::BuildRequest(name, sessionId, body, PxIpcClient::NowSeconds(), signer.get());
    }

    // The reply's envelope; null when there was none.
    Json::Value Ask(const std::string& name, const Json::Value& body = Json::Value()) {
        PxIpcClient::Frame reply;
        std::string error;
        Json::Value envelope;
        if (!connection.RoundTrip(Text(name, body), reply, error)) {
            ADD_FAILURE() << name << ": " << error;
            return envelope;
        }
        Corvanta::PellixServices::ParseJson(reply.message, envelope);
        return envelope;
    }

    bool Handshake() {
        const Json::Value answer = Ask("Handshake", PxIpcClient::HandshakeBody(PxIpcClient::ProductIdentity{}));
        sessionId = answer["Body"]["SessionId"].asString();
        return answer["Result"].asBool() && !sessionId.empty();
    }

    std::unique_ptr<PxIpcClient::RequestSigner> signer;
    PxIpcClient::FrameConnection connection;
    std::string sessionId;
};

// Context switches of the host's UI thread (its main thread), which sleeps between messages.
long UiThreadSwitches(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

// Handshakes run on the UI thread; each is answered as soon as it has run there, so 64 in a
// row take a part of the limit (a waiter that polled every 160 ms took over 10 s; this client's
// frames wait for delayed acknowledgements, some 40 ms each).
TEST_F(ExampleHost, HandshakesInARowAreAnsweredAsSoonAsTheUiThreadHasRunThem) {
    HostProcess host = StartQuietHost();
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    const std::optional<PxIpcClient::ServerRecord> server = HostTestServerOf(host.Pid());
    ASSERT_TRUE(server);
    ProductConnection product(*server);
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    int answered = 0;
    while (answered < 64 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(product.Handshake());
        ++answered;
    }
    EXPECT_EQ(answered, 64);
}

// Without --idle-exit nothing wakes the UI thread: neither a clock nor the requests that need
// no UI work.
TEST_F(ExampleHost, WithoutIdleExitRequestsAndTimeLeaveTheUiThreadAsleep) {
    HostProcess host = StartQuietHost();
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    const std::optional<PxIpcClient::ServerRecord> server = HostTestServerOf(host.Pid());
    ASSERT_TRUE(server);
    ProductConnection product(*server);
    ASSERT_TRUE(product.Handshake());
    const long before = UiThreadSwitches(host.Pid());
    ASSERT_GE(before, 0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(product.Ask("PingSSOServer")["Result"], true);
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(UiThreadSwitches(host.Pid()) - before, 2);
}

class ExampleHostSlow : public ExampleHost {};

// Products that flood the UI thread with Handshakes that want no reply are held back by their
// own sockets, so the host still stops within seconds of SIGTERM.
TEST_F(ExampleHostSlow, SigtermEndsTheHostSoonAfterAFloodOfHandshakesWithoutReplies) {
    HostProcess host = StartQuietHost();
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    const std::optional<PxIpcClient::ServerRecord> server = HostTestServerOf(host.Pid());
    ASSERT_TRUE(server);
    std::atomic<bool> flooding{true};
    std::vector<std::thread> floods;
    for (int i = 0; i < 8; ++i) {
        floods.emplace_back([&] {
            ProductConnection product(*server);
            PxIpcClient::ProductIdentity identity;
            identity.productName = "Flood";
            const std::string text = product.Text("Handshake", PxIpcClient::HandshakeBody(identity));
            std::string error;
            while (flooding && product.connection.Send(text, 0, error)) {
            }
        });
    }
    std::this_thread::sleep_for(15s);
    kill(host.Pid(), SIGTERM);
    const int code = host.WaitForExit(10s);
    EXPECT_EQ(0, code) << host.Output().substr(0, 2000);
    flooding = false;
    if (code != 0) {
        kill(host.Pid(), SIGKILL);  // frees the flooding threads' sockets
    }
    for (auto& flood : floods) flood.join();
}

}  // namespace
