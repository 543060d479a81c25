#include "foundation/process_utils.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "foundation/text_utils.h"
#include "support/child_process.h"
#include "support/test_environment.h"

namespace {

using namespace Corvanta::StdUtil;
using PxIpcTest::ChildProcess;

constexpr DWORD kNoExitCode = 0xFFFFFFFF;

// The executable a child of /bin/sleep shows in /proc (on merged-/usr systems /usr/bin/sleep).
std::string SleepExecutable() {
    return std::filesystem::canonical("/bin/sleep").string();
}

ChildProcess SpawnSleep() {
    return ChildProcess::Spawn({"/bin/sleep", "1000"});
}

int ExitCodeOf(ChildProcess& child) {
    const int status = child.Reap();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IsProcessRunning, LiveChildByIdAndExecutableName) {
    auto child = SpawnSleep();
    const std::string path = SleepExecutable();
    std::string upper = std::filesystem::path(path).filename().string();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

    const struct {
        std::wstring name;
        bool running;
    } cases[] = {
        {L"", true},
        {L"sleep", true},
        {Utf8ToWide(upper), true},
        {Utf8ToWide(path), true},
        {L"C:\\Tools\\Sleep", true},
        {L"bash", false},
        {L"sleep.exe", false},
    };
    for (const auto& c : cases) {
        DWORD exitCode = 0;
        EXPECT_EQ(IsProcessRunning(child.Pid(), c.name, &exitCode), c.running) << WideToUtf8(c.name);
        if (c.running) {
            EXPECT_EQ(exitCode, kNoExitCode) << "no exit code is read from a running process";
        }
    }
    EXPECT_TRUE(IsProcessRunning(child.Pid(), std::string("sleep")));
    EXPECT_FALSE(IsProcessRunning(child.Pid(), std::string("bash")));
}

TEST(IsProcessRunning, ExecutableUnderAPathLongerThanAFixedBuffer) {
    // A path cut to 260 characters would end in a wrong file name and make a live process
    // look like another program.
    PxIpcTest::ScopedTestEnvironment env;
    std::filesystem::path dir = env.Root();
    for (int i = 0; i < 6; ++i) {
        dir /= std::string(60, static_cast<char>('a' + i));
    }
    std::filesystem::create_directories(dir);
    const std::filesystem::path copy = dir / "long-sleep";
    std::filesystem::copy_file(SleepExecutable(), copy);
    ASSERT_GT(copy.string().size(), 300u);

    auto child = ChildProcess::Spawn({copy.string(), "1000"});
    EXPECT_TRUE(IsProcessRunning(child.Pid(), std::string("long-sleep")));
    EXPECT_TRUE(IsProcessRunning(child.Pid(), copy.string()));
    EXPECT_FALSE(IsProcessRunning(child.Pid(), std::string("sleep")));
}

TEST(IsProcessRunning, LooksTheProcessUpByNameWhenTheIdIsZero) {
    auto child = SpawnSleep();
    EXPECT_TRUE(IsProcessRunning(0, std::wstring(L"sleep")));
    EXPECT_FALSE(IsProcessRunning(0, std::wstring(L"no-process-has-this-name")));
    EXPECT_FALSE(IsProcessRunning(0, std::wstring(L"")));
}

TEST(IsProcessRunning, EndedButUnreapedChildIsNotRunningAndReportsItsExitCode) {
    auto child = ChildProcess::Fork([] { return 7; });
    child.WaitForExitWithoutReaping();
    DWORD exitCode = 0;
    EXPECT_FALSE(IsProcessRunning(child.Pid(), L"", &exitCode));
    EXPECT_EQ(exitCode, 7u);

    const pid_t pid = child.Pid();
    child.Reap();
    exitCode = 0;
    EXPECT_FALSE(IsProcessRunning(pid, L"", &exitCode)) << "a reaped child is gone";
    EXPECT_EQ(exitCode, kNoExitCode);
}

TEST(IsProcessRunning, IdsThatCannotNameAProcess) {
    for (const int64_t pid : {int64_t{-1}, int64_t{-12345}, int64_t{1} << 32}) {
        DWORD exitCode = 0;
        EXPECT_FALSE(IsProcessRunning(pid, L"", &exitCode)) << pid;
        EXPECT_EQ(exitCode, kNoExitCode) << pid;
    }
}

TEST(FindProcessesByName, NeverReturnsTheCallingProcess) {
    // A forked copy runs the same executable as this process, so both match its name.
    auto twin = ChildProcess::Fork([] {
        pause();
        return 0;
    });
    const std::wstring ownName = Utf8ToWide(std::filesystem::canonical("/proc/self/exe").filename().string());
    // The search stops at the first match, and other copies of this test binary may be
    // running at the same time (CTest runs tests in parallel): the match is the twin or one
    // of them, never this process.
    const auto found = FindProcessesByName(ownName);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found.front(), getpid());
    EXPECT_NE(GetProcessIdByName(ownName), getpid());
    EXPECT_TRUE(FindProcessesByName(L"").empty());
}

TEST(IsProcessRunning, ProcessOfAnotherUserCountsAsRunningWithoutItsName) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to examine a process from another user's child";
    }
    // This process is root's; a child that became nobody may not read its executable link.
    const pid_t parent = getpid();
    const std::wstring ownName = Utf8ToWide(std::filesystem::canonical("/proc/self/exe").filename().string());
    EXPECT_EQ(PxIpcTest::RunAsNobody([&] {
                  DWORD exitCode = 0;
                  if (!IsProcessRunning(parent, L"some-other-program", &exitCode)) return 1;
                  if (exitCode != 259) return 2;
                  const auto found = FindProcessesByName(ownName);
                  if (std::find(found.begin(), found.end(), parent) != found.end()) return 3;
                  return 0;
              }),
              0);
}

// With no descriptor left, /proc cannot be read; a live process must then read as unknown,
// never as ended, while kill(pid, 0) still settles a gone one.
TEST(GetProcessState, UnknownWhenProcCannotBeRead) {
    auto live = SpawnSleep();
    auto ended = ChildProcess::Fork([] { return 0; });
    const pid_t gone = ended.Pid();
    ended.Reap();
    auto probe = ChildProcess::Fork([&] {
        const struct {
            int64_t pid;
            std::wstring name;
            ProcessState state;
        } cases[] = {
            {live.Pid(), L"", ProcessState::Unknown},
            {live.Pid(), L"sleep", ProcessState::Unknown},
            {gone, L"", ProcessState::Ended},
        };
        DWORD exitCode = 0;
        for (const auto& c : cases) {
            GetProcessState(c.pid, c.name, &exitCode);
        }
        PxIpcTest::UseUpDescriptors();
        int failure = 1;
        for (const auto& c : cases) {
            if (GetProcessState(c.pid, c.name, &exitCode) != c.state) return failure;
            ++failure;
        }
        if (!IsProcessRunning(live.Pid(), std::string("sleep"))) return 10;
        if (IsProcessRunning(gone, std::string())) return 11;
        return 0;
    });
    EXPECT_EQ(ExitCodeOf(probe), 0);
}

TEST(GetProcessState, RunningEndedAndThreads) {
    auto live = SpawnSleep();
    auto zombie = ChildProcess::Fork([] { return 3; });
    zombie.WaitForExitWithoutReaping();
    const PxIpcTest::WaitingThread thread;
    const pid_t threadId = thread.Tid();

    const struct {
        int64_t pid;
        std::wstring name;
        ProcessState state;
    } cases[] = {
        {live.Pid(), L"sleep", ProcessState::Running},
        {live.Pid(), L"bash", ProcessState::Ended},
        {zombie.Pid(), L"", ProcessState::Ended},
        {threadId, L"", ProcessState::Ended},
        {-1, L"", ProcessState::Ended},
    };
    for (const auto& c : cases) {
        DWORD exitCode = 0;
        EXPECT_EQ(GetProcessState(c.pid, c.name, &exitCode), c.state) << c.pid << " " << WideToUtf8(c.name);
    }
    EXPECT_FALSE(IsProcessRunning(threadId, std::string())) << "a thread is not a process";
}

TEST(IsProcessRunning, CommandNameWithLineEndsAndParentheses) {
    auto child = PxIpcTest::ForkNamedChild("host)\n) Z 1");
    DWORD exitCode = 0;
    EXPECT_TRUE(IsProcessRunning(child.Pid(), L"", &exitCode));
    EXPECT_EQ(exitCode, kNoExitCode);
}

// A /proc mounted with hidepid shows a process only to its own user; kill(pid, 0) failing with
// EPERM still says that the process exists.
TEST(IsProcessRunning, ProcessHiddenByHidepidCountsAsRunning) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to mount a /proc with hidepid and drop to another user";
    }
    const pid_t parent = getpid();
    auto child = ChildProcess::Fork([parent] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", 0, "hidepid=2") != 0) {
            return 125;
        }
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 124;
        if (std::filesystem::exists("/proc/" + std::to_string(parent))) return 123;
        DWORD exitCode = 0;
        if (GetProcessState(parent, L"some-program", &exitCode) != ProcessState::Running) return 1;
        if (!IsProcessRunning(parent, std::string())) return 2;
        return 0;
    });
    const int code = ExitCodeOf(child);
    if (code == 125) {
        GTEST_SKIP() << "cannot mount a private /proc with hidepid here";
    }
    EXPECT_EQ(code, 0);
}

// A product may name its executable through a symbolic link (/usr/bin/python3 -> python3.11):
// the name resolves to the file the process runs, so it is that program.
TEST(IsProcessRunning, ANameThatResolvesToTheRunningFileNamesThatProgram) {
    PxIpcTest::ScopedTestEnvironment environment;
    const auto link = environment.Root() / "sleep-by-another-name";
    std::filesystem::create_symlink(SleepExecutable(), link);
    auto child = SpawnSleep();
    EXPECT_TRUE(IsProcessRunning(child.Pid(), link.string()));
    // A file of another name that is not the one running stays another program.
    const auto other = environment.Root() / "not-sleep";
    std::filesystem::copy_file(SleepExecutable(), other);
    EXPECT_FALSE(IsProcessRunning(child.Pid(), other.string()));
}

TEST(ProcessWatch, FollowsTheProcessFoundAtTheLookupUntilItEnds) {
    auto child = SpawnSleep();
    const ProcessWatch watch(child.Pid(), Utf8ToWide(SleepExecutable()));
    const ProcessWatch another(child.Pid(), L"/bin/bash");
    const ProcessWatch nobody(0x7FFFFFF0, L"");
    EXPECT_EQ(watch.State(), ProcessState::Running);
    EXPECT_EQ(another.State(), ProcessState::Ended);
    EXPECT_EQ(nobody.State(), ProcessState::Ended);
    kill(child.Pid(), SIGKILL);
    // A zombie has ended, and so has a reaped process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watch.State() != ProcessState::Ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(watch.State(), ProcessState::Ended);
    child.Reap();
    EXPECT_EQ(watch.State(), ProcessState::Ended);
}

}  // namespace
