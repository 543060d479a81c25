#include "platform/win_process.h"

#include <gtest/gtest.h>
#include <signal.h>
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

TEST(ProcessSnapshot, ListsAChildWithItsExecutableAndParent) {
    auto child = ChildProcess::Spawn({"/bin/sleep", "1000"});
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    DWORD previous = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        EXPECT_GT(entry.th32ProcessID, previous) << "ascending ids";
        previous = entry.th32ProcessID;
        if (entry.th32ProcessID == static_cast<DWORD>(child.Pid())) {
            found = true;
            EXPECT_EQ(std::wstring(entry.szExeFile), L"sleep");
            EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getpid()));
        }
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(found);
    CloseHandle(snapshot);
}

TEST(OpenProcess, ExecutablePathAndStateOfAChild) {
    auto child = ChildProcess::Spawn({"/bin/sleep", "1000"});
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(child.Pid()));
    ASSERT_NE(process, nullptr);
    const std::wstring expected = Utf8ToWide(std::filesystem::canonical("/bin/sleep").string());
    wchar_t path[4096] = {};
    EXPECT_EQ(K32GetModuleFileNameExW(process, nullptr, path, 4096), expected.size());
    EXPECT_EQ(path, expected);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // Killed by a signal: the code is 128 + the signal number, as a shell reports it.
    kill(child.Pid(), SIGKILL);
    child.WaitForExitWithoutReaping();
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 128u + SIGKILL);

    child.Reap();
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(GetExitCodeProcess(process, &code)) << "the code is gone with the reaped process";
    CloseHandle(process);
}

TEST(OpenProcess, NoSuchProcess) {
    auto child = ChildProcess::Fork([] { return 0; });
    const pid_t pid = child.Pid();
    child.Reap();
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(OpenProcess, QueryRightsOnAnotherUsersProcessAreDenied) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to drop a child to another user";
    }
    const auto parent = static_cast<DWORD>(getpid());
    EXPECT_EQ(PxIpcTest::RunAsNobody([parent] {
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
