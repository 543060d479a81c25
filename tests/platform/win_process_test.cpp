/*
 * Checks the Win32-style process calls against real Unix processes: listing through a snapshot,
 * opening by id, waiting on a handle and reading an exit code. The tests start children in a known
 * state and compare it with what the calls report. The order around reaping matters:
 * WaitForExitWithoutReaping leaves an ended child whose pid still exists, while Reap gives the pid
 * up, and tests open or query on either side of that step. Checks that need a process without free
 * descriptors or under another user run in a separate process, which returns a number for the step
 * that failed.
 */
#include "platform/win_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/text_utils.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"
#include "support/child_process.h"

namespace {

using Corvanta::StdUtil::Utf8ToWide;
using PxIpcTest::ChildProcess;

// SYNCHRONIZE allows the wait and the limited query right allows reading the exit code, so a
// handle opened with these can be used for both.
constexpr DWORD kLimitedRights = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

TEST(ProcessSnapshot, ListsAChildWithItsExecutableAndParent) {
    auto child = ChildProcess::Spawn({"/bin/sleep", "1000"});
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    // Starting at 0 makes the first comparison also demand an id above 0. An id listed twice fails
    // as well, because the comparison is strict.
    DWORD previous = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        EXPECT_GT(entry.th32ProcessID, previous) << "ascending ids";
        previous = entry.th32ProcessID;
        if (entry.th32ProcessID == static_cast<DWORD>(child.Pid())) {
            found = true;
            // The entry holds the bare file name, not the path the child was started with.
            EXPECT_EQ(std::wstring(entry.szExeFile), L"sleep");
            EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getpid()));
        }
    }
    // Process32NextW returns FALSE both at the end of the list and on failure, and the last error
    // tells them apart. It has to be read before another call can replace it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(found);
    CloseHandle(snapshot);
}

TEST(OpenProcess, ExecutablePathAndStateOfAChild) {
    auto child = ChildProcess::Spawn({"/bin/sleep", "1000"});
    HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(child.Pid()));
    ASSERT_NE(process, nullptr);
    // Where /bin is a link to /usr/bin, the expected path is the resolved one, hence the canonical
    // form.
    const std::wstring expected = Utf8ToWide(std::filesystem::canonical("/bin/sleep").string());
    wchar_t path[4096] = {};
    // The returned length leaves out the terminating NUL, so it equals the size of the expected
    // string.
    EXPECT_EQ(K32GetModuleFileNameExW(process, nullptr, path, 4096), expected.size());
    EXPECT_EQ(path, expected);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // Killed by a signal: the code is 128 + the signal number, as a shell reports it.
    kill(child.Pid(), SIGKILL);
    // kill returns before the child has ended. Waiting without reaping makes sure it is gone while
    // its exit status can still be read by pid.
    child.WaitForExitWithoutReaping();
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    // SIGKILL is 9, so the code is 137.
    EXPECT_EQ(code, 128u + SIGKILL);

    // The handle keeps the code it has seen, as a handle of an ended process does.
    child.Reap();
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
    CloseHandle(process);
}

TEST(OpenProcess, ChildReapedBetweenOpenAndWaitKeepsTheExitCodeSeenAtOpen) {
    auto child = ChildProcess::Fork([] { return 7; });
    child.WaitForExitWithoutReaping();
    // The child has already ended but is not reaped, so this open succeeds and is the last moment
    // at which code 7 can be learned from the pid. After Reap the answers have to come from the
    // handle.
    HANDLE process = OpenProcess(kLimitedRights, FALSE, static_cast<DWORD>(child.Pid()));
    ASSERT_NE(process, nullptr);
    child.Reap();
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(process);
}

TEST(OpenProcess, CommandNamesWithLineEndsAndParentheses) {
    // In /proc the stat record puts the command name in parentheses before the state letter. A
    // reader that works by line, or stops at the first closing parenthesis, would take part of
    // these names for the fields that follow.
    for (const std::string name : {"a\nb", "x) (y", ")\n) R 1 2"}) {
        auto child = PxIpcTest::ForkNamedChild(name);
        HANDLE process = OpenProcess(kLimitedRights, FALSE, static_cast<DWORD>(child.Pid()));
        ASSERT_NE(process, nullptr) << name;
        EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT) << name;
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(process, &code)) << name;
        EXPECT_EQ(code, STILL_ACTIVE) << name;
        CloseHandle(process);
    }
}

TEST(OpenProcess, AThreadIdIsNoProcess) {
    const PxIpcTest::WaitingThread thread;
    // Linux draws thread ids from the same numbers as process ids, and kill(tid, 0) succeeds for a
    // thread. An id that exists is therefore not enough to show that it names a process.
    EXPECT_EQ(OpenProcess(kLimitedRights, FALSE, static_cast<DWORD>(thread.Tid())), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE leader = OpenProcess(kLimitedRights, FALSE, static_cast<DWORD>(getpid()));
    EXPECT_NE(leader, nullptr) << "the thread group's leader is the process";
    CloseHandle(leader);
}

// Without a free descriptor /proc cannot be read: that says nothing about the process, so it
// must not read as "no such process". kill(pid, 0) still tells a gone one apart.
TEST(OpenProcess, ProcThatCannotBeReadIsNotNoSuchProcess) {
    auto live = ChildProcess::Spawn({"/bin/sleep", "1000"});
    auto ended = ChildProcess::Fork([] { return 0; });
    const pid_t gone = ended.Pid();
    ended.Reap();
    // Runs in a child so that the test process keeps its own descriptors. Code 10 means the
    // preparation failed, and 1 to 7 name the check that did.
    auto probe = ChildProcess::Fork([&] {
        HANDLE opened = OpenProcess(kLimitedRights, FALSE, static_cast<DWORD>(live.Pid()));
        if (opened == nullptr) return 10;
        DWORD code = 0;
        // The results of these calls are ignored. The answers that count come after the
        // descriptors are used up.
        CloseHandle(OpenProcess(kLimitedRights, FALSE, static_cast<DWORD>(gone)));
        WaitForSingleObject(opened, 0);
        GetExitCodeProcess(opened, &code);
        PxIpcTest::UseUpDescriptors();
        if (OpenProcess(kLimitedRights, FALSE, static_cast<DWORD>(live.Pid())) != nullptr) return 1;
        if (GetLastError() != ERROR_TOO_MANY_OPEN_FILES) return 2;
        if (OpenProcess(kLimitedRights, FALSE, static_cast<DWORD>(gone)) != nullptr) return 3;
        if (GetLastError() != ERROR_INVALID_PARAMETER) return 4;
        // Even a handle opened earlier cannot tell the state now, so the wait must fail instead of
        // reporting a timeout or an ended process.
        if (WaitForSingleObject(opened, 0) != WAIT_FAILED) return 5;
        if (GetExitCodeProcess(opened, &code)) return 6;
        if (GetLastError() != ERROR_TOO_MANY_OPEN_FILES) return 7;
        return 0;
    });
    const int status = probe.Reap();
    // A child ended by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OpenProcess, NoSuchProcess) {
    auto child = ChildProcess::Fork([] { return 0; });
    const pid_t pid = child.Pid();
    child.Reap();
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // For kill, pid 0 means the caller's own process group and would succeed, so id 0 needs a
    // refusal of its own.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(OpenProcess, QueryRightsOnAnotherUsersProcessAreDenied) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to drop a child to another user";
    }
    const auto parent = static_cast<DWORD>(getpid());
    EXPECT_EQ(PxIpcTest::RunAsNobody([parent] {
                  // The full query right on a process of root is denied to this user, while the
                  // limited right below is granted and is enough for waiting.
                  if (OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parent) != nullptr) return 1;
                  if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
                  HANDLE limited = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
                  if (limited == nullptr) return 3;
                  if (WaitForSingleObject(limited, 0) != WAIT_TIMEOUT) return 4;
                  CloseHandle(limited);
                  return 0;
              }),
              0);
}

}  // namespace
