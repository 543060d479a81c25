// The example host as a user runs it: it prints where its servers listen and stops cleanly on
// a signal or after its idle time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/shared_dir.h"
#include "ipc/shared_memory_reader.h"
#include "product_client.h"
#include "support/test_environment.h"

namespace {

using namespace std::chrono_literals;

// A program of this build started with its standard output and error on a pipe.
class HostProcess {
public:
    explicit HostProcess(std::vector<std::string> arguments)
        : HostProcess(PXIPC_BINARY_DIR "/host/pxipc-host", std::move(arguments)) {}
    // The product-side client instead of the host.
    static HostProcess Client(std::vector<std::string> arguments) {
        return HostProcess(PXIPC_BINARY_DIR "/tools/pxipc-client", std::move(arguments));
    }
    HostProcess(HostProcess&& other) noexcept
        : pid(std::exchange(other.pid, -1)), output(std::exchange(other.output, -1)),
          reaped(other.reaped), seen(std::move(other.seen)) {}

    HostProcess(const std::string& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program);
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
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
        const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        EXPECT_EQ(RecordsOf(host.Pid()), 2u);
        std::printf("planted segment of %s: both servers listed %lld ms after the start\n", name,
                    static_cast<long long>(seen.count()));
        RecordProperty(std::string("listed_ms_") + std::to_string(size), std::to_string(seen.count()));
        kill(host.Pid(), SIGTERM);
        EXPECT_EQ(0, host.WaitForExit(20s)) << host.Output();
    }
}

// A host whose record was lost (a damaged or wiped segment) gets it back, port included, with
// the refresh that its next connection brings.
TEST_F(ExampleHost, RecordLostWhileListeningComesBackWithItsPort) {
    HostProcess host({"--server-name", "HostTestServer", "--event-server-name", "HostTestEvents"});
    ASSERT_TRUE(host.WaitForText("event server \"HostTestEvents\"", 15s)) << host.Output();
    const auto found = PxIpcClient::FindServer("HostTestServer");
    ASSERT_TRUE(found);
    {
        Corvanta::StdUtil::SharedMemoryDescriptor descriptor(Corvanta::Ipc::IpcServerInfoSharedMemory::kRegistryName,
                                                             nullptr);
        Corvanta::StdUtil::SharedMemoryWriter<PxIpcClient::ServerRecord> writer(descriptor,
                                                                                Corvanta::StdUtil::OpenReadWrite);
        ASSERT_EQ(writer.Write({}), 0);
    }
    ASSERT_EQ(RecordsOf(host.Pid()), 0u);

    PxIpcClient::FrameConnection connection;
    std::string error;
    ASSERT_TRUE(connection.Connect(static_cast<uint16_t>(found->port), error)) << error;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (RecordsOf(host.Pid()) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const auto records = PxIpcClient::ReadRegistry();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ServerName(), "HostTestServer");
    EXPECT_EQ(records[0].port, found->port);
}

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
