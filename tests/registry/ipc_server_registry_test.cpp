#include "registry/ipc_server_info_shared_memory.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/text_utils.h"
#include "registry/line_recorder.h"
#include "registry/shared_dir.h"
#include "registry/shared_memory_reader.h"
#include "support/test_environment.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Corvanta::Ipc::IpcServerInfoSharedMemory;
using ServerInfo = IpcServerInfoSharedMemory::IpcServerInfo;
using Corvanta::StdUtil::SharedMemoryItem;

constexpr const char* kRegistry = IpcServerInfoSharedMemory::kRegistryName;

uint64_t OwnPid() {
    return static_cast<uint64_t>(::getpid());
}

std::string OwnExecutable() {
    return fs::read_symlink("/proc/self/exe").string();
}

// The id of a process that has ended and been reaped.
uint64_t DeadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<uint64_t>(child);
}

std::string SegmentFile() {
    std::string dir;
    Corvanta::Ipc::get_shared_dir(dir);
    return dir + "/" + kRegistry;
}

// The records listed in the segment file as a product reads it, without the lock.
std::vector<ServerInfo> ListedRecords() {
    std::ifstream in(SegmentFile(), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<ServerInfo> infos;
    if (file.size() < 8) return infos;
    int32_t count = 0;
    std::memcpy(&count, file.data() + 4, 4);
    std::size_t offset = 8;
    for (int32_t i = 0; i < count && file.size() - offset >= 4; ++i) {
        int32_t size = 0;
        std::memcpy(&size, file.data() + offset, 4);
        offset += 4;
        if (size < 0 || static_cast<std::size_t>(size) > file.size() - offset) break;
        ServerInfo info;
        std::memcpy(&info, file.data() + offset, std::min<std::size_t>(size, sizeof(info)));
        infos.push_back(info);
        offset += static_cast<std::size_t>(size);
    }
    return infos;
}

// A recorder that lets a test act at the moment a line containing a text is logged.
class HookedRecorder : public PxIpcTest::LineRecorder {
public:
    void Log(const wchar_t* text, Corvanta::PXSDKLog::LogLevel level) override {
        LineRecorder::Log(text, level);
        const std::string line = Corvanta::StdUtil::WideToUtf8(text);
        for (auto& [part, action] : hooks) {
            if (action && line.find(part) != std::string::npos) std::exchange(action, nullptr)();
        }
    }
    std::vector<std::pair<std::string, std::function<void()>>> hooks;
};

// Takes every free descriptor of the process until Release.
class DescriptorPressure {
public:
    DescriptorPressure() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorPressure() {
        Release();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void Take() {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        EXPECT_EQ(errno, EMFILE);
    }
    void Release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

SharedMemoryItem ToItemOf(const ServerInfo& info) {
    char* bytes = new char[sizeof(info)];
    std::memcpy(bytes, &info, sizeof(info));
    return SharedMemoryItem(bytes, sizeof(info));
}

// A helper process with pipes on its standard input and output.
class HelperProcess {
public:
    explicit HelperProcess(std::vector<std::string> args) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        args.insert(args.begin(), PXIPC_REGISTRY_HELPER);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, PXIPC_REGISTRY_HELPER, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = ::fdopen(out[0], "r");
    }
    ~HelperProcess() {
        CloseInput();
        Wait();
        if (stdout_ != nullptr) std::fclose(stdout_);
    }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line of output without its line end; empty at the end of the output.
    std::string ReadLine() {
        char buffer[1024];
        if (std::fgets(buffer, sizeof(buffer), stdout_) == nullptr) return {};
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    void CloseInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    int Wait() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = 0;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    uint64_t Pid() const { return static_cast<uint64_t>(pid_); }

private:
    pid_t pid_ = 0;
    int status_ = 0;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
};

class IpcServerRegistryTest : public ::testing::Test {
protected:
    // Writes records as another process would: straight into the segment, no sweep.
    void WriteRaw(const std::vector<ServerInfo>& infos) {
        Corvanta::StdUtil::SharedMemoryDescriptor descriptor(kRegistry, nullptr);
        Corvanta::StdUtil::SharedMemoryWriter<ServerInfo> writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        std::vector<SharedMemoryItem> items;
        writer.ReadAll(items);
        for (const ServerInfo& info : infos) {
            char* bytes = new char[sizeof(info)];
            std::memcpy(bytes, &info, sizeof(info));
            items.emplace_back(bytes, sizeof(info));
        }
        ASSERT_EQ(static_cast<std::size_t>(writer.Write(items)), items.size());
    }

    static ServerInfo Foreign(const std::string& server, const std::string& process, uint64_t pid, uint32_t port) {
        ServerInfo info(server, process, port, 5);
        info.processId = pid;
        std::memset(info.executablePath, 0, sizeof(info.executablePath));
        return info;
    }

    std::vector<std::string> LinesContaining(int level, const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& text : logger->Texts(level)) {
            if (text.find(part) != std::string::npos) found.push_back(text);
        }
        return found;
    }

    PxIpcTest::ScopedTestEnvironment env;
    std::shared_ptr<PxIpcTest::LineRecorder> logger = std::make_shared<PxIpcTest::LineRecorder>();
    IpcServerInfoSharedMemory registry{kRegistry, logger};
};

TEST_F(IpcServerRegistryTest, RequestAndEventServerOfOneProcessAreTwoRecords) {
    EXPECT_TRUE(registry.WriteServerInfo("PxSSO", "Host.exe", 40001u, 1700000000u));
    EXPECT_TRUE(registry.WriteServerInfo("PxSSOEvents", "Host.exe", 40002u, 1700000001u));

    const auto infos = registry.ReadServerInfos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].ServerName(), "PxSSO");
    EXPECT_EQ(infos[1].ServerName(), "PxSSOEvents");
    for (std::size_t i = 0; i < infos.size(); ++i) {
        EXPECT_EQ(infos[i].recordSize, 544u);
        EXPECT_EQ(infos[i].port, 40001u + i);
        EXPECT_EQ(infos[i].processId, OwnPid());
        EXPECT_EQ(infos[i].ProcessName(), "Host.exe");
        EXPECT_EQ(infos[i].ExecutablePath(), OwnExecutable());
        EXPECT_EQ(infos[i].lastRequestTime, 1700000000u + i);
        EXPECT_EQ(infos[i].padding, 0u);
    }
    // Bytes after each text's NUL are zero, as products may compare whole fields.
    EXPECT_EQ(std::string(infos[0].serverName + 5, 123), std::string(123, '\0'));
    EXPECT_EQ(logger->Texts(8).back(),
              "Server info written to shared memory PXSDKIpcServers-v2. Process name: Host.exe, Server name: "
              "PxSSOEvents, Port: 40002, Last request time: 2023-11-14T22:13:21Z (1700000001)");
}

// Products read the segment file without this library: the record's fields stand at fixed
// little-endian offsets after the segment's own eight-byte header and the item's size.
TEST_F(IpcServerRegistryTest, RecordFieldsStandAtTheirOffsetsInTheSegmentFile) {
    ASSERT_TRUE(registry.WriteServerInfo("PxSSO", "Host.exe", 40001u, 1700000000u));

    std::string dir;
    Corvanta::Ipc::get_shared_dir(dir);
    std::ifstream in(fs::path(dir) / kRegistry, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), 131072u);
    auto le = [&](std::size_t offset, std::size_t width) {
        uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= static_cast<uint64_t>(static_cast<unsigned char>(file[offset + i])) << (8 * i);
        }
        return value;
    };
    auto field = [&](std::size_t offset, std::size_t size, const std::string& text) {
        std::string expected = text;
        expected.resize(size, '\0');
        return file.substr(offset, size) == expected;
    };
    EXPECT_EQ(le(0, 4), 1u);    // version
    EXPECT_EQ(le(4, 4), 1u);    // count
    EXPECT_EQ(le(8, 4), 544u);  // item size
    const std::size_t record = 12;
    EXPECT_EQ(le(record + 0, 4), 544u);
    EXPECT_TRUE(field(record + 4, 128, "PxSSO"));
    EXPECT_EQ(le(record + 132, 4), 40001u);
    EXPECT_EQ(le(record + 136, 8), OwnPid());
    EXPECT_TRUE(field(record + 144, 128, "Host.exe"));
    EXPECT_TRUE(field(record + 272, 260, OwnExecutable()));
    EXPECT_EQ(le(record + 532, 4), 0u);
    EXPECT_EQ(le(record + 536, 8), 1700000000u);
}

TEST_F(IpcServerRegistryTest, RefreshMatchesNamesWithoutCaseAndKeepsThePort) {
    WriteRaw({Foreign("PxSSO", "Host.exe", static_cast<uint64_t>(::getppid()), 555u)});
    ASSERT_TRUE(registry.WriteServerInfo("PxSSO", "Host.exe", 40001u, 100u));

    // A refresh with only a time, names in another case: the same record, the port stays.
    EXPECT_TRUE(registry.WriteServerInfo("pxsso", "HOST.EXE", std::nullopt, 200u));
    auto infos = registry.ReadServerInfos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].port, 555u) << "another process's record with the same names is not touched";
    EXPECT_EQ(infos[1].port, 40001u);
    EXPECT_EQ(infos[1].lastRequestTime, 200u);
    EXPECT_EQ(infos[1].ServerName(), "PxSSO");
    EXPECT_EQ(logger->Texts(8).back(),
              "Server info written to shared memory PXSDKIpcServers-v2. Process name: HOST.EXE, Server name: "
              "pxsso, Last request time: 1970-01-01T00:03:20Z (200)");

    // A refresh that finds no record appends one without a port.
    EXPECT_TRUE(registry.WriteServerInfo("Other", "Host.exe", std::nullopt, 300u));
    infos = registry.ReadServerInfos();
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[2].port, 0u);
    EXPECT_EQ(infos[2].lastRequestTime, 300u);
}

// A process that has ended, or whose id another program runs now, is dead: the dump before the
// write says so, and the write sweeps its record with a line.
TEST_F(IpcServerRegistryTest, RecordOfADeadProcessIsSweptWithItsLine) {
    const uint64_t dead = DeadPid();
    const uint64_t parent = static_cast<uint64_t>(::getppid());
    ServerInfo gone = Foreign("Gone", "Crashed.exe", dead, 41000u);
    std::strcpy(gone.executablePath, "/opt/app/crashed");
    ServerInfo reused = Foreign("Reused", "Other.exe", parent, 41002u);
    std::strcpy(reused.executablePath, "/opt/app/other-program");
    WriteRaw({gone, reused, Foreign("Alive", "Other.exe", parent, 41001u)});

    EXPECT_TRUE(registry.WriteServerInfo("PxSSO", "Host.exe", 40001u, 1u));

    const auto infos = registry.ReadServerInfos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].ServerName(), "Alive");
    EXPECT_EQ(infos[1].ServerName(), "PxSSO");
    EXPECT_EQ(LinesContaining(8, "dead process"),
              (std::vector<std::string>{
                  "Deleting server info of dead process " + std::to_string(dead) +
                      " in server info shared memory PXSDKIpcServers-v2: Process name: Crashed.exe, Server name: "
                      "Gone, Server executable: /opt/app/crashed, Port: 41000",
                  "Deleting server info of dead process " + std::to_string(parent) +
                      " in server info shared memory PXSDKIpcServers-v2: Process name: Other.exe, Server name: "
                      "Reused, Server executable: /opt/app/other-program, Port: 41002"}));
    const auto dumps = logger->Texts(32);
    ASSERT_FALSE(dumps.empty());
    std::vector<std::string> states;
    std::istringstream before(dumps[0]);
    for (std::string line; std::getline(before, line);) {
        if (line.find("Process state: ") != std::string::npos) states.push_back(line.substr(line.find(": ") + 2));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"Dead", "Dead", "Running"}));
}

TEST_F(IpcServerRegistryTest, DeleteRemovesOnlyTheOwnRecord) {
    WriteRaw({Foreign("PxSSO", "Host.exe", static_cast<uint64_t>(::getppid()), 555u)});
    ASSERT_TRUE(registry.WriteServerInfo("PxSSO", "Host.exe", 40001u, 1u));

    EXPECT_TRUE(registry.DeleteServerInfo("PXSSO", "host.exe"));
    auto infos = registry.ReadServerInfos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].port, 555u);
    EXPECT_EQ(LinesContaining(8, "deleted"),
              std::vector<std::string>{"Server info deleted in shared memory PXSDKIpcServers-v2. Process name: "
                                       "host.exe, Server name: PXSSO Port: 40001"});

    // Nothing left to match is no failure.
    EXPECT_TRUE(registry.DeleteServerInfo("PxSSO", "Host.exe"));
    EXPECT_EQ(registry.ReadServerInfos().size(), 1u);
}

// A writer killed mid-write may leave a record voided while it was rewritten (no server name,
// whatever process id it held) and, after the records behind a removed one moved forward, the
// moved record twice. The next write or delete drops the voided record and keeps one record of
// the server at most, so that a stopped server leaves no stale port behind.
TEST_F(IpcServerRegistryTest, KilledWritersVoidedRecordAndTwinAreDropped) {
    ServerInfo voided("PxSSOEvents", "Host.exe", 40002u, 1u);
    voided.serverName[0] = '\0';
    const ServerInfo own("PxSSO", "Host.exe", 40001u, 1u);
    const ServerInfo alive = Foreign("Alive", "Other.exe", static_cast<uint64_t>(::getppid()), 41001u);
    struct Case {
        const char* what;
        std::function<bool(IpcServerInfoSharedMemory&)> act;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"write",
         [](auto& r) { return r.WriteServerInfo("PxSSO", "Host.exe", 40003u, 2u); },
         {"PxSSO:40003", "Alive:41001"}},
        {"delete", [](auto& r) { return r.DeleteServerInfo("PxSSO", "Host.exe"); }, {"Alive:41001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(SegmentFile());
        WriteRaw({voided, own, own, alive});

        EXPECT_TRUE(c.act(registry));
        std::vector<std::string> listed;
        for (const ServerInfo& info : ListedRecords()) {
            listed.push_back(info.ServerName() + ":" + std::to_string(info.port));
        }
        EXPECT_EQ(listed, c.listed);
    }
}

// A write held up between its read and its write past the lock's grace (the process stopped,
// as in a debugger) finds that another process removed the lock as stuck and wrote meanwhile:
// it reads again under the new lock, so both writers' records stay.
TEST_F(IpcServerRegistryTest, WriteWhoseLockWasTakenAwayReadsAgainUnderTheNewLock) {
    auto hooked = std::make_shared<HookedRecorder>();
    IpcServerInfoSharedMemory own(kRegistry, hooked);
    WriteRaw({Foreign("Gone", "OldHost", DeadPid(), 7)});
    hooked->hooks.emplace_back("Deleting server info of dead process", [&] {
        fs::remove(SegmentFile() + ".lock");
        WriteRaw({Foreign("Other", "OtherHost", OwnPid(), 9)});
    });

    EXPECT_TRUE(own.WriteServerInfo("Mine", "TestHost", 8, 1));

    std::set<std::string> names;
    for (const ServerInfo& info : ListedRecords()) names.insert(info.ServerName());
    EXPECT_EQ(names, (std::set<std::string>{"Other", "Mine"}));
}

TEST_F(IpcServerRegistryTest, NamesLongerThanARecordHoldsAreRefused) {
    const std::string longest(127, 's');
    const std::string tooLong(128, 's');

    EXPECT_FALSE(registry.WriteServerInfo(tooLong, "Host.exe", 40001u, 1u));
    EXPECT_FALSE(registry.WriteServerInfo("PxSSO", tooLong, 40001u, 1u));
    EXPECT_TRUE(registry.ReadServerInfos().empty());
    EXPECT_EQ(logger->Texts(2).size(), 2u);
    EXPECT_NE(logger->Texts(2)[0].find("A name is longer than 127 bytes."), std::string::npos);

    // The longest name that fits is stored whole and found again by its refresh.
    EXPECT_TRUE(registry.WriteServerInfo(longest, "Host.exe", 40001u, 1u));
    EXPECT_TRUE(registry.WriteServerInfo(longest, "Host.exe", std::nullopt, 2u));
    const auto infos = registry.ReadServerInfos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].ServerName(), longest);
    EXPECT_EQ(infos[0].lastRequestTime, 2u);
}

TEST_F(IpcServerRegistryTest, NameFieldWithoutTerminatorIsReadWithinItsField) {
    ServerInfo info = Foreign("", "Host.exe", static_cast<uint64_t>(::getppid()), 1u);
    std::memset(info.serverName, 'n', sizeof(info.serverName));
    WriteRaw({info});

    const auto infos = registry.ReadServerInfos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].ServerName(), std::string(128, 'n'));
    EXPECT_EQ(infos[0].port, 1u);
}

TEST_F(IpcServerRegistryTest, EveryWriteIsDumpedBeforeAndAfter) {
    EXPECT_TRUE(registry.WriteServerInfo("PxSSO", "Host.exe", 40001u, 0u));

    const auto dumps = logger->Texts(32);
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[0],
              "Dump of Ipc server info shared memory PXSDKIpcServers-v2 (context: before writing):\n"
              "Shared memory does not exist");
    EXPECT_EQ(dumps[1],
              "Dump of Ipc server info shared memory PXSDKIpcServers-v2 (context: after writing):\n"
              "Shared memory size: 131072 bytes\n"
              "Shared memory item count: 1\n"
              "Shared memory item 1:\n"
              "    Process name: Host.exe (pid " +
                  std::to_string(OwnPid()) +
                  ")\n"
                  "    Server name: PxSSO\n"
                  "    Port: 40001\n"
                  "    Executable: " +
                  OwnExecutable() +
                  "\n"
                  "    Process state: Running\n"
                  "    Last request time: 1970-01-01T00:00:00Z (0)");

    logger->Clear();
    EXPECT_TRUE(registry.DeleteServerInfo("PxSSO", "Host.exe"));
    const auto deleteDumps = logger->Texts(32);
    ASSERT_EQ(deleteDumps.size(), 2u);
    EXPECT_NE(deleteDumps[0].find("(context: before deleting)"), std::string::npos);
    EXPECT_TRUE(
        deleteDumps[1].ends_with("(context: after deleting):\nShared memory size: 131072 bytes\n"
                                 "Shared memory item count: 0\nNo items found in shared memory"))
        << deleteDumps[1];
}

// A logger that leaves trace out is handed no dump.
TEST_F(IpcServerRegistryTest, NoDumpWhileTraceIsOff) {
    class TraceOff : public PxIpcTest::LineRecorder {
    public:
        bool IsEnabledFor(Corvanta::PXSDKLog::LogLevel level) const override {
            return level != Corvanta::PXSDKLog::LogLevel::Trace;
        }
    };
    const auto quiet = std::make_shared<TraceOff>();
    IpcServerInfoSharedMemory traceOff(kRegistry, quiet);

    EXPECT_TRUE(traceOff.WriteServerInfo("PxSSO", "Host.exe", 40001u, 0u));
    EXPECT_TRUE(traceOff.DeleteServerInfo("PxSSO", "Host.exe"));
    EXPECT_EQ(quiet->Texts(8).size(), 2u);
    EXPECT_TRUE(quiet->Texts(32).empty());
}

// The instance lives until the process ends, so it is made in a child of its own and does
// not hand this test's logger to later tests of the binary.
TEST_F(IpcServerRegistryTest, ProcessWideInstanceKeepsTheFirstNameAndLogger) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another test of this process may have made the instance already.
        const auto existing = IpcServerInfoSharedMemory::GetInstance();
        IpcServerInfoSharedMemory::CreateInstance(kRegistry, logger);
        const auto first = IpcServerInfoSharedMemory::GetInstance();
        IpcServerInfoSharedMemory::CreateInstance("Another", nullptr);
        bool ok = first != nullptr && IpcServerInfoSharedMemory::GetInstance() == first;
        if (existing) {
            ok = ok && first == existing;
        } else {
            // The first caller's logger stays: a write through the instance reaches it.
            ok = ok && first->WriteServerInfo("PxSSO", "Host.exe", 1u, 1u) && !logger->Texts(8).empty();
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(IpcServerRegistryTest, AnotherProcessReadsTheRecords) {
    ASSERT_TRUE(registry.WriteServerInfo("PxSSO", "Host.exe", 40001u, 1u));
    ASSERT_TRUE(registry.WriteServerInfo("PxSSOEvents", "Host.exe", 40002u, 1u));

    HelperProcess reader({"read"});
    const std::string pid = std::to_string(OwnPid());
    EXPECT_EQ(reader.ReadLine(), "PxSSO\tHost.exe\t40001\t" + pid);
    EXPECT_EQ(reader.ReadLine(), "PxSSOEvents\tHost.exe\t40002\t" + pid);
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(IpcServerRegistryTest, TwoProcessesWritingAtOnceLoseNoRecord) {
    constexpr int kEach = 100;
    HelperProcess writer({"write", "helper-", std::to_string(kEach), "Helper.exe"});
    IpcServerInfoSharedMemory quiet(kRegistry, nullptr);

    writer.Send("go");
    for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(quiet.WriteServerInfo("test-" + std::to_string(i), "Host.exe", 2000u + i, 1u));
    }
    EXPECT_EQ(writer.ReadLine(), "written 0");

    std::set<std::string> names;
    for (const auto& info : registry.ReadServerInfos()) {
        const bool fromHelper = info.ServerName().starts_with("helper-");
        EXPECT_EQ(info.processId, fromHelper ? writer.Pid() : OwnPid()) << info.ServerName();
        names.insert(info.ServerName());
    }
    EXPECT_EQ(names.size(), 2u * kEach);
    writer.CloseInput();
    EXPECT_EQ(writer.Wait(), 0);

    // Once the helper has ended, the next write sweeps its records.
    ASSERT_TRUE(quiet.WriteServerInfo("test-0", "Host.exe", std::nullopt, 2u));
    EXPECT_EQ(registry.ReadServerInfos().size(), static_cast<std::size_t>(kEach));
}

// Under descriptor pressure a look can fail at two points of a refresh: opening the segment,
// or reading a recorded process's state. Neither may cost a live server its record: the
// helper's records, and this process's own record with its port.
TEST_F(IpcServerRegistryTest, LiveRecordsSurviveARefreshOrDeleteWhoseLooksFail) {
    struct Case {
        const char* name;
        bool deleting;
        const char* takeAt;     // the line at which every descriptor is taken
        const char* releaseAt;  // the line at which they are given back
        bool done;
        const char* failedLine;  // the last error line when not done
    };
    const Case cases[] = {
        {"segment cannot be opened", false, "(context: before writing)", "Failed to open shared memory", false,
         "Failed to write server info to shared memory PXSDKIpcServers-v2. Process name: Host.exe, "
         "Server name: PxSSO, Last request time: 1970-01-01T00:00:02Z (2)"},
        // The segment is grown on this open, and the line comes after its descriptor is open.
        {"process states cannot be read", false, "is less than required size", "server info", true, nullptr},
        {"segment cannot be opened for a delete", true, "(context: before deleting)", "Failed to open shared memory",
         false,
         "Failed to delete server info in shared memory PXSDKIpcServers-v2. Process name: Host.exe, "
         "Server name: PxSSO"},
    };
    if (PxIpcTest::kSanitized) {
        // The undefined-behaviour checker probes memory through a pipe whenever its type cache
        // misses, and which calls miss changes from run to run: with no descriptor left it
        // reports a fault of its own.
        GTEST_SKIP() << "takes every descriptor, which the sanitizers' own checks need";
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(SegmentFile());
        HelperProcess helper({"write", "helper-", "2", "Helper.exe"});
        helper.Send("go");
        ASSERT_EQ(helper.ReadLine(), "written 0");
        ASSERT_TRUE(registry.WriteServerInfo("PxSSO", "Host.exe", 40001u, 1u));
        ASSERT_EQ(::truncate(SegmentFile().c_str(), 4096), 0);

        auto hooked = std::make_shared<HookedRecorder>();
        IpcServerInfoSharedMemory pressed(kRegistry, hooked);
        DescriptorPressure pressure;
        hooked->hooks = {{c.takeAt, [&] { pressure.Take(); }}, {c.releaseAt, [&] { pressure.Release(); }}};
        EXPECT_EQ(c.deleting ? pressed.DeleteServerInfo("PxSSO", "Host.exe")
                             : pressed.WriteServerInfo("PxSSO", "Host.exe", std::nullopt, 2u),
                  c.done);
        pressure.Release();

        if (!c.done) {
            ASSERT_FALSE(hooked->Texts(2).empty());
            EXPECT_EQ(hooked->Texts(2).back(), c.failedLine);
        }
        std::set<std::string> listed;
        for (const ServerInfo& info : registry.ReadServerInfos()) {
            listed.insert(info.ServerName() + ":" + std::to_string(info.port));
        }
        EXPECT_EQ(listed, (std::set<std::string>{"helper-0:1000", "helper-1:1001", "PxSSO:40001"}));
        for (const std::string& line : hooked->Texts(8)) EXPECT_EQ(line.find("dead process"), std::string::npos);
    }
}

// A damaged count must cost neither time nor memory in proportion to it: the items are bounded
// by the segment's capacity, and an empty item is no record at all.
TEST_F(IpcServerRegistryTest, HugeItemCountInAPlantedSegmentIsBoundedByItsCapacity) {
    const std::pair<const char*, off_t> sizes[] = {
        {"8 bytes", 8}, {"512 KiB", 512 << 10}, {"1 GiB, sparse", off_t{1} << 30}};
    const ServerInfo alive = Foreign("Alive", "Other.exe", static_cast<uint64_t>(::getppid()), 41001u);
    for (const auto& [name, size] : sizes) {
        SCOPED_TRACE(name);
        logger->Clear();
        std::filesystem::remove(SegmentFile());
        {
            std::ofstream out(SegmentFile(), std::ios::binary);
            const uint32_t header[2] = {1u, 0x3a000000u};
            out.write(reinterpret_cast<const char*>(header), sizeof(header));
            if (size > 8) {
                const uint32_t itemSize = sizeof(ServerInfo);
                out.write(reinterpret_cast<const char*>(&itemSize), 4);
                out.write(reinterpret_cast<const char*>(&alive), sizeof(alive));
            }
        }
        // Private to its user, as the registry makes its own files.
        std::filesystem::permissions(SegmentFile(), std::filesystem::perms(0600));
        ASSERT_EQ(::truncate(SegmentFile().c_str(), size), 0);

        EXPECT_TRUE(registry.WriteServerInfo("PxSSO", "Host.exe", 40001u, 1u));
        std::vector<std::string> names;
        for (const ServerInfo& info : registry.ReadServerInfos()) names.push_back(info.ServerName());
        const std::vector<std::string> expected =
            size > 8 ? std::vector<std::string>{"Alive", "PxSSO"} : std::vector<std::string>{"PxSSO"};
        EXPECT_EQ(names, expected);
        EXPECT_TRUE(LinesContaining(8, "dead process").empty());
    }
}

// Another process that shrinks the file under a mapping must not bring this one down: reads and
// writes stay within the file as it is now.
TEST_F(IpcServerRegistryTest, SegmentTruncatedWhileMappedIsReadAndWrittenWithinItsSize) {
    struct Case {
        off_t size;
        int32_t read;
        int32_t written;
    };
    // 4096 bytes hold (4096 - 8) / 548 = 7 records.
    for (const Case& c : {Case{0, 0, 0}, Case{4096, 3, 7}}) {
        SCOPED_TRACE(c.size);
        std::filesystem::remove(SegmentFile());
        for (const char* server : {"a", "b", "c"}) ASSERT_TRUE(registry.WriteServerInfo(server, "Host.exe", 1u, 1u));

        Corvanta::StdUtil::SharedMemoryDescriptor descriptor(kRegistry, nullptr);
        Corvanta::StdUtil::SharedMemoryWriter<ServerInfo> writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        ASSERT_TRUE(writer.Open());
        ASSERT_EQ(::truncate(SegmentFile().c_str(), c.size), 0);
        std::vector<SharedMemoryItem> items;
        EXPECT_EQ(writer.ReadAll(items), c.read);
        items.assign(300, ToItemOf(Foreign("x", "Host.exe", OwnPid(), 1u)));
        EXPECT_EQ(writer.Write(items), c.written);
    }
}

// The writer is killed at random moments while it removes the first record and appends it
// again: whatever the moment, every listed record is one of the records written, whole, and
// at most the record in motion is missing.
TEST_F(IpcServerRegistryTest, WriterKilledAtAnyMomentLeavesTheListedRecordsWhole) {
    constexpr int kRecords = 239;
    std::vector<ServerInfo> records;
    for (int i = 0; i < kRecords; ++i) {
        records.push_back(Foreign("server-" + std::to_string(i), "Host.exe", 1000u + i, 2000u + i));
    }
    std::mt19937 random(7);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        // The killed writer leaves the lock held; the next one starts on a fresh lock file.
        std::filesystem::remove(SegmentFile() + ".lock");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Corvanta::StdUtil::SharedMemoryDescriptor descriptor(kRegistry, nullptr);
            Corvanta::StdUtil::SharedMemoryWriter<ServerInfo> writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
            std::vector<SharedMemoryItem> items;
            for (const ServerInfo& info : records) items.push_back(ToItemOf(info));
            writer.Write(items);
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                SharedMemoryItem first = items.front();
                items.erase(items.begin());
                writer.Write(items);
                items.push_back(first);
                writer.Write(items);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(started);

        std::set<std::string> whole;
        for (const ServerInfo& info : ListedRecords()) {
            // A record whose name is voided is one in the middle of being rewritten: no
            // product can take it for a server.
            if (info.ServerName().empty()) continue;
            const auto known = std::find_if(records.begin(), records.end(),
                                            [&](const ServerInfo& r) { return r.ServerName() == info.ServerName(); });
            ASSERT_NE(known, records.end()) << info.ServerName();
            EXPECT_EQ(std::memcmp(&*known, &info, sizeof(info)), 0) << "torn record " << info.ServerName();
            whole.insert(info.ServerName());
        }
        EXPECT_GE(whole.size(), static_cast<std::size_t>(kRecords - 1));
    }
}

// The kill-safe write takes different paths for items that stay, move forward, change in place,
// change size or move backwards; whatever the edit, the segment reads back as written.
TEST_F(IpcServerRegistryTest, EveryKindOfEditReadsBackAsWritten) {
    std::mt19937 random(11);
    auto randomItem = [&] {
        const uint32_t size = random() % 4 == 0 ? 600u : 544u;
        char* bytes = new char[size];
        for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + random() % 3);
        return SharedMemoryItem(bytes, size);
    };
    Corvanta::StdUtil::SharedMemoryDescriptor descriptor(kRegistry, nullptr);
    std::vector<SharedMemoryItem> list;
    for (int round = 0; round < 300; ++round) {
        const auto at = [&] { return list.begin() + static_cast<long>(random() % (list.size() + 1)); };
        switch (random() % 5) {
            case 0:
                list.insert(at(), randomItem());
                break;
            case 1:
                if (!list.empty()) list.erase(list.begin() + static_cast<long>(random() % list.size()));
                break;
            case 2:
                if (!list.empty()) list[random() % list.size()] = randomItem();
                break;
            case 3:
                std::shuffle(list.begin(), list.end(), random);
                break;
            default:
                list.push_back(randomItem());
                break;
        }
        Corvanta::StdUtil::SharedMemoryWriter<ServerInfo> writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        const auto written = static_cast<std::size_t>(writer.Write(list));
        ASSERT_LE(written, list.size());
        list.resize(written);
        std::vector<SharedMemoryItem> read;
        ASSERT_EQ(static_cast<std::size_t>(writer.ReadAll(read)), list.size()) << round;
        for (std::size_t i = 0; i < list.size(); ++i) {
            ASSERT_EQ(std::string_view(read[i].data, read[i].size), std::string_view(list[i].data, list[i].size))
                << "round " << round << ", item " << i;
        }
    }
}

}  // namespace
