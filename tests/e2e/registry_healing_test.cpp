// The example host stays findable in the registry of running servers through what an unlucky
// desktop does to it: records lost or crowded out, a full file system, broken or loose files
// from other programs, a registry lock held or taken away, a closed terminal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "product_client.h"
#include "registry/shared_dir.h"
#include "registry/shared_memory_reader.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Corvanta::Ipc::IpcServerInfoSharedMemory;
using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "HealingServer";
constexpr const char* kEvents = "HealingEvents";

// A program started with its standard output and error on a pipe, killed at the end unless it
// has been reaped.
class Program {
public:
    explicit Program(std::vector<std::string> argv) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        output_ = fds[0];
    }
    static Program Host(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{PXIPC_BINARY_DIR "/host/pxipc-host", "--server-name", kServer,
                                      "--event-server-name", kEvents};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Program(argv);
    }
    static Program Client(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), PXIPC_BINARY_DIR "/tools/pxipc-client");
        return Program(arguments);
    }
    Program(Program&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          output_(std::exchange(other.output_, -1)),
          seen_(std::move(other.seen_)) {}
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }

    bool WaitForText(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (seen_.find(text) == std::string::npos && Clock::now() < deadline) Read(50);
        return seen_.find(text) != std::string::npos;
    }
    // The exit code once the program ended within `limit`, else nothing (it still runs).
    std::optional<int> WaitForExit(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        do {
            Read(20);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                while (Read(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        } while (Clock::now() < deadline);
        return std::nullopt;
    }
    pid_t Pid() const { return pid_; }
    // Takes what the program wrote so far: a program whose pipe is full stops in its next write.
    void Drain() {
        while (Read(0)) {
        }
    }
    const std::string& Output() {
        Drain();
        return seen_;
    }

private:
    bool Read(int timeoutMs) {
        pollfd fd{output_, POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string seen_;
};

// The port of the server as the registry lists it for the process, when it does.
std::optional<uint32_t> ListedPort(const std::string& server, pid_t pid) {
    for (const auto& record : PxIpcClient::ReadRegistry()) {
        if (record.ServerName() == server && record.processId == static_cast<uint64_t>(pid)) return record.port;
    }
    return std::nullopt;
}

// Whether the registry lists both servers of the host within `limit`; the host's output is
// taken meanwhile.
bool BothListedWithin(Program& host, std::chrono::milliseconds limit) {
    return PxIpcTest::Eventually(
        [&] {
            host.Drain();
            return ListedPort(kServer, host.Pid()) && ListedPort(kEvents, host.Pid());
        },
        limit, 50ms);
}

std::string SharedDir() {
    std::string dir;
    Corvanta::Ipc::get_shared_dir(dir);
    return dir;
}

fs::path SegmentPath() {
    return fs::path(SharedDir()) / IpcServerInfoSharedMemory::kRegistryName;
}
fs::path LockPath() {
    return SegmentPath().string() + ".lock";
}

void WriteRecords(const std::vector<IpcServerInfoSharedMemory::IpcServerInfo>& records) {
    Corvanta::StdUtil::SharedMemoryDescriptor descriptor(IpcServerInfoSharedMemory::kRegistryName, nullptr);
    Corvanta::StdUtil::SharedMemoryWriter<PxIpcClient::ServerRecord> writer(descriptor,
                                                                            Corvanta::StdUtil::OpenReadWrite);
    std::vector<Corvanta::StdUtil::SharedMemoryItem> items;
    for (const auto& record : records) {
        char* bytes = new char[sizeof(record)];
        std::memcpy(bytes, &record, sizeof(record));
        items.emplace_back(bytes, static_cast<uint32_t>(sizeof(record)));
    }
    ASSERT_EQ(static_cast<std::size_t>(writer.Write(items)), items.size());
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class RegistryHealing : public ::testing::Test {
protected:
    PxIpcTest::ScopedTestEnvironment environment;
};
class RegistryHealingSlow : public RegistryHealing {};

// A record lost (a wiped segment) or wrong (another port) comes back while the host has no
// connection at all: each server checks its own record on a timer.
TEST_F(RegistryHealingSlow, RecordLostOrWrongComesBackWithoutAnyConnection) {
    Program host = Program::Host();
    ASSERT_TRUE(BothListedWithin(host, 15s)) << host.Output();
    const uint32_t port = *ListedPort(kServer, host.Pid());

    WriteRecords({});
    EXPECT_TRUE(BothListedWithin(host, 20s)) << "not listed again after the segment was wiped";
    EXPECT_EQ(ListedPort(kServer, host.Pid()), port);

    auto records = PxIpcClient::ReadRegistry();
    for (auto& record : records) record.port = 1;
    WriteRecords(records);
    PxIpcTest::Eventually(
        [&] {
            host.Drain();
            return ListedPort(kServer, host.Pid()) == port;
        },
        20s, 50ms);
    EXPECT_EQ(ListedPort(kServer, host.Pid()), port) << "the wrong port stayed";
}

// A segment full of other processes' records (239) leaves the host out, with an error line; once
// those processes end and their records can be swept, the host is listed.
TEST_F(RegistryHealingSlow, ServerLeftOutOfAFullSegmentIsListedOnceThereIsRoom) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    PxIpcTest::ChildProcess crowd = PxIpcTest::ChildProcess::Fork([&] {
        std::vector<IpcServerInfoSharedMemory::IpcServerInfo> records;
        for (int i = 0; i < 239; ++i) records.emplace_back("Crowd" + std::to_string(i), "crowd", 1000 + i, 1);
        WriteRecords(records);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        return 0;
    });
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(PxIpcClient::ReadRegistry().size(), 239u);

    Program host = Program::Host();
    ASSERT_TRUE(host.WaitForText("Failed to register the server", 20s)) << host.Output();
    EXPECT_FALSE(ListedPort(kServer, host.Pid()));

    ::kill(crowd.Pid(), SIGKILL);
    crowd.Reap();
    EXPECT_TRUE(BothListedWithin(host, 20s)) << host.Output();
}

// Other programs' objects at the registry's names (a directory at the segment's, a FIFO at the
// lock's) keep the host out while they stand; once they are removed, the host is listed.
TEST_F(RegistryHealingSlow, HostIsListedOnceObjectsAtTheRegistryNamesAreRemoved) {
    fs::create_directory(SegmentPath());
    ASSERT_EQ(::mkfifo(LockPath().c_str(), 0600), 0);

    Program host = Program::Host();
    ASSERT_TRUE(host.WaitForText("Failed to register the server", 20s)) << host.Output();

    fs::remove(SegmentPath());
    fs::remove(LockPath());
    EXPECT_TRUE(BothListedWithin(host, 20s)) << host.Output();
}

// Unmounts the file system mounted at a path when it goes.
struct Mount {
    explicit Mount(const fs::path& at, const std::string& options) : path(at) {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error = errno;
    }
    ~Mount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    fs::path path;
    bool mounted = false;
    int error = 0;
};

void Fill(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
}

// PROGRAMDATA on a full file system: the registry's files cannot get their blocks. The host
// says so (ENOSPC), keeps running, and is listed once space is freed.
TEST_F(RegistryHealingSlow, HostOnAFullFileSystemLogsNoSpaceAndIsListedOnceSpaceIsFreed) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    const Mount full(environment.ProgramData(), "size=1m");
    if (!full.mounted) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(full.error);
    }
    SharedDir();
    const fs::path filler = environment.ProgramData() / "filler";
    Fill(filler);

    Program host = Program::Host();
    ASSERT_TRUE(host.WaitForText("ENOSPC", 20s)) << host.Output();
    ASSERT_FALSE(host.WaitForExit(500ms)) << host.Output();

    fs::remove(filler);
    EXPECT_TRUE(BothListedWithin(host, 20s)) << host.Output();
}

// A lock file of 4 bytes whose first word says "ready" is too short to be a lock: it is replaced,
// so that the client lists at once and a new host is listed.
TEST_F(RegistryHealing, ShortReadyLockFileIsReplaced) {
    const auto plant = [] {
        const uint32_t ready = 2;
        std::ofstream(LockPath(), std::ios::binary).write(reinterpret_cast<const char*>(&ready), sizeof(ready));
        fs::permissions(LockPath(), fs::perms(0600));
    };
    plant();
    Program list = Program::Client({"list"});
    // No server is listed yet, which the client says with exit code 1.
    EXPECT_EQ(list.WaitForExit(3s), 1) << list.Output();

    plant();
    Program host = Program::Host();
    EXPECT_TRUE(BothListedWithin(host, 3s)) << host.Output();
}

// Earlier releases made the registry's files 0666 in the same per-boot directory: they are the
// user's own, so the host makes them private and is listed.
TEST_F(RegistryHealing, FilesOfAnEarlierReleaseOpenToOthersAreMadePrivate) {
    {
        const uint32_t lockFile[3] = {2, 0, 0};
        std::ofstream(LockPath(), std::ios::binary).write(reinterpret_cast<const char*>(lockFile), sizeof(lockFile));
        std::ofstream(SegmentPath(), std::ios::binary) << std::string(131072, '\0');
    }
    fs::permissions(LockPath(), fs::perms(0666));
    fs::permissions(SegmentPath(), fs::perms(0666));

    Program host = Program::Host();
    EXPECT_TRUE(BothListedWithin(host, 2s)) << host.Output();
    EXPECT_EQ(ModeOf(LockPath()), 0600u);
    EXPECT_EQ(ModeOf(SegmentPath()), 0600u);
}

// Another program that holds the registry lock delays no accept: products are answered while
// the host's own registry work (which the first connection brings) waits for the lock.
TEST_F(RegistryHealing, ProductsAreAnsweredWhileAnotherProgramHoldsTheRegistryLock) {
    Program host = Program::Host();
    // Printed once the host's own look at the registry is done and its UI thread runs.
    ASSERT_TRUE(host.WaitForText("event server \"HealingEvents\" listening", 15s)) << host.Output();
    const std::string port = std::to_string(*ListedPort(kServer, host.Pid()));

    Corvanta::StdUtil::SharedMemoryDescriptor holder(IpcServerInfoSharedMemory::kRegistryName, nullptr);
    ASSERT_TRUE(holder.TimedLock(Clock::now() + 5s));
    for (int product = 1; product <= 2; ++product) {
        SCOPED_TRACE(product);
        Program ping = Program::Client({"--port", port, "--handshake", "request", "IsLoggedIn"});
        const auto answered = ping.WaitForExit(4s);
        EXPECT_EQ(answered, 0) << "not answered within 4 s while the lock was held\n" << ping.Output();
        EXPECT_NE(ping.Output().find("\"SessionId\""), std::string::npos) << ping.Output();
    }
    holder.Unlock();
}

// A host stopped (by a debugger) inside its registry write, holding the lock with the segment
// read, while another host starts: that one removes the lock as stuck after its grace and
// registers. When the first resumes, both are listed.
TEST_F(RegistryHealingSlow, HostFrozenInsideItsRegistryWriteAndANewHostAreBothListed) {
    if (::access("/usr/bin/gdb", X_OK) != 0) {
        GTEST_SKIP() << "needs gdb to stop a host inside its registry write";
    }
    const fs::path go = environment.Root() / "go";
    Program frozen({"/usr/bin/gdb",
                    "-nx",
                    "-q",
                    "-batch",
                    "-ex",
                    "set breakpoint pending on",
                    "-ex",
                    "break Corvanta::StdUtil::SharedMemoryReaderBase::WriteItems",
                    "-ex",
                    "run",
                    "-ex",
                    "info proc",
                    "-ex",
                    "shell while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done",
                    "-ex",
                    "delete",
                    "-ex",
                    "detach",
                    "--args",
                    PXIPC_BINARY_DIR "/host/pxipc-host",
                    "--server-name",
                    "FrozenServer",
                    "--event-server-name",
                    "FrozenEvents"});
    ASSERT_TRUE(frozen.WaitForText("hit Breakpoint 1", 60s)) << frozen.Output();
    ASSERT_TRUE(frozen.WaitForText("cmdline = ", 10s)) << frozen.Output();
    const std::string& text = frozen.Output();
    const pid_t frozenPid = std::stoi(text.substr(text.find("\nprocess ") + 9));
    // gdb detaches and ends; the host lives on, no child of this process.
    struct Killer {
        pid_t pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{frozenPid};

    Program host = Program::Host();
    ASSERT_TRUE(BothListedWithin(host, 30s)) << host.Output();

    std::ofstream(go.string()) << "go";
    ASSERT_TRUE(frozen.WaitForExit(30s)) << frozen.Output();
    PxIpcTest::Eventually(
        [&] {
            return BothListedWithin(host, 0ms) && ListedPort("FrozenServer", frozenPid) &&
                   ListedPort("FrozenEvents", frozenPid);
        },
        20s, 50ms);
    EXPECT_TRUE(BothListedWithin(host, 0ms)) << host.Output();
    EXPECT_TRUE(ListedPort("FrozenServer", frozenPid) && ListedPort("FrozenEvents", frozenPid));
    // It did not write the view it read under the lock it lost.
    EXPECT_NE(frozen.Output().find("removed while this process held it"), std::string::npos) << frozen.Output();
}

// Closing the terminal (SIGHUP) or SIGQUIT stops the host as SIGTERM does: its records go.
TEST_F(RegistryHealing, HostStopsOnHangupAndQuitAndTakesItsRecordsOut) {
    for (const int signal : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        Program host = Program::Host();
        ASSERT_TRUE(host.WaitForText("event server \"HealingEvents\"", 15s)) << host.Output();
        ASSERT_TRUE(BothListedWithin(host, 0ms));
        const pid_t pid = host.Pid();
        ::kill(pid, signal);
        EXPECT_EQ(host.WaitForExit(20s), 0) << host.Output();
        EXPECT_FALSE(ListedPort(kServer, pid));
        EXPECT_FALSE(ListedPort(kEvents, pid));
    }
}

}  // namespace
