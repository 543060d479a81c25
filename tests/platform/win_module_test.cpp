#include "platform/win_module.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/text_utils.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"
#include "platform/win_process.h"
#include "support/child_process.h"
#include "support/test_environment.h"

namespace {

using Corvanta::StdUtil::Utf8ToWide;

constexpr const char* kOwnCopyVariable = "PXIPC_TEST_OWN_COPY";

std::wstring SystemDirectory() {
    const UINT needed = GetSystemDirectoryW(nullptr, 0);
    std::wstring directory(needed, L'\0');
    EXPECT_EQ(GetSystemDirectoryW(directory.data(), needed), needed - 1);
    directory.resize(needed - 1);
    return directory;
}

TEST(GetSystemDirectoryW, IsTheDirectoryOfTheCLibrary) {
    const std::wstring directory = SystemDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.front(), L'/');
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(directory) / "libc.so.6"));
    wchar_t tooSmall[2] = {};
    EXPECT_EQ(GetSystemDirectoryW(tooSmall, 2), directory.size() + 1);
}

TEST(SystemModules, AreFoundByNameAloneOrInTheSystemDirectoryOnly) {
    HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_EQ(GetModuleHandleW((SystemDirectory() + L"\\NTDLL.DLL").c_str()), ntdll);
    EXPECT_EQ(GetModuleHandleW((SystemDirectory() + L"/NtDll.dll").c_str()), ntdll);
    EXPECT_EQ(LoadLibraryW(L"/elsewhere/ntdll.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(ntdll, "SetThreadDescription"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST(LoadLibraryW, CountsLoadsOfASharedObject) {
    const std::wstring path = SystemDirectory() + L"/libm.so.6";
    HMODULE first = LoadLibraryW(path.c_str());
    HMODULE second = LoadLibraryW(path.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), first);
    wchar_t name[4096] = {};
    EXPECT_GT(GetModuleFileNameW(first, name, 4096), 0u);
    EXPECT_EQ(std::filesystem::path(name).filename(), "libm.so.6");
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(GetModuleFileNameW, CutsAPathThatDoesNotFit) {
    const std::wstring executable = Utf8ToWide(std::filesystem::canonical("/proc/self/exe").string());
    wchar_t whole[4096] = {};
    EXPECT_EQ(GetModuleFileNameW(nullptr, whole, 4096), executable.size());
    EXPECT_EQ(whole, executable);
    wchar_t cut[5] = {L'x', L'x', L'x', L'x', L'x'};
    EXPECT_EQ(GetModuleFileNameW(nullptr, cut, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wstring(cut), executable.substr(0, 4));
}

// Runs in a copy of this binary that the test below starts and whose file it removes, as a
// package upgrade replaces a running executable (/proc/self/exe then ends in " (deleted)").
TEST(GetModuleFileNameW, DISABLED_InsideARemovedExecutable) {
    const char* copy = std::getenv(kOwnCopyVariable);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(unlink(copy), 0);
    const std::wstring expected = Utf8ToWide(copy);
    wchar_t own[4096] = {};
    EXPECT_EQ(GetModuleFileNameW(nullptr, own, 4096), expected.size());
    EXPECT_EQ(own, expected);
    HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    wchar_t seen[4096] = {};
    EXPECT_EQ(K32GetModuleFileNameExW(self, nullptr, seen, 4096), expected.size());
    EXPECT_EQ(seen, expected) << "what other processes see must match what the process says of itself";
    CloseHandle(self);
}

TEST(GetModuleFileNameW, RemovedExecutableNamesTheSamePathAsOthersSee) {
    PxIpcTest::ScopedTestEnvironment env;
    const std::filesystem::path copy = env.Root() / "replaced-binary";
    std::filesystem::copy_file("/proc/self/exe", copy);
    env.Set(kOwnCopyVariable, copy.string());
    auto child = PxIpcTest::ChildProcess::Spawn({copy.string(),
                                                 "--gtest_filter=GetModuleFileNameW.DISABLED_InsideARemovedExecutable",
                                                 "--gtest_also_run_disabled_tests", "--gtest_brief=1"});
    const int status = child.Reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(copy));
}

}  // namespace
