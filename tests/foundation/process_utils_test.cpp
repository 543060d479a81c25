#include "foundation/process_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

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

}  // namespace
