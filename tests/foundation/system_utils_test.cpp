/*
 * Checks the system helpers on Linux: path forms, library loading, the data folder, error texts
 * and thread names. Windows-style calls such as GetLastError and GetProcAddress come from the
 * platform headers, and paths from std::filesystem are converted with Utf8ToWide before they are
 * compared. The message table test changes state outside itself and puts it back at its end.
 */
#include "foundation/system_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <thread>

#include "foundation/text_utils.h"
#include "platform/win_error.h"
#include "platform/win_module.h"
#include "support/test_environment.h"

namespace {

using namespace Corvanta::StdUtil;

// Backslashes become slashes, repeated ones collapse and a trailing one goes, except after a
// drive: "C:\" keeps its slash. A double slash in front is removed entirely, while a single one
// stays unless it is the whole path.
TEST(NormalizePath, WindowsAndPosixForms) {
    const struct {
        const wchar_t* input;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\Program Files\\App\\host.exe", L"C:/Program Files/App/host.exe"},
        {L"C:\\dir\\\\sub\\", L"C:/dir/sub"},
        {L"C:\\dir\\", L"C:/dir"},
        {L"C:\\", L"C:/"},
        {L"\\\\server\\share\\app.exe", L"server/share/app.exe"},
        {L"/", L""},
        {L"", L""},
        {L"/usr/bin/host", L"/usr/bin/host"},
        {L"/usr//lib/", L"/usr/lib"},
        {L"relative\\dir/file", L"relative/dir/file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormalizePath(c.input), c.expected) << WideToUtf8(c.input);
    }
}

TEST(GetExecutablePath, IsTheAbsolutePathOfTheRunningProgram) {
    const auto expected = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(GetExecutablePath(), Utf8ToWide(expected.string()));
}

TEST(LoadSystemLibrary, LoadsFromTheCLibraryDirectory) {
    HMODULE math = LoadSystemLibrary(L"libm.so.6");
    ASSERT_NE(math, nullptr);
    EXPECT_NE(GetProcAddress(math, "cos"), nullptr);

    // Cleared first, so that the code read below comes from the failed load and not from an
    // earlier call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadSystemLibrary(L"no-such-library.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    HMODULE kernelBase = LoadSystemLibrary(L"KernelBase.dll");
    ASSERT_NE(kernelBase, nullptr);
    EXPECT_NE(GetProcAddress(kernelBase, "SetThreadDescription"), nullptr);
}

TEST(GetLocalAppDataPath, FollowsXdgDataHomeThenHome) {
    PxIpcTest::ScopedTestEnvironment env;
    env.Set("XDG_DATA_HOME", (env.Root() / "data").string());
    EXPECT_EQ(GetLocalAppDataPath(), Utf8ToWide((env.Root() / "data").string()));
    env.Set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(GetLocalAppDataPath(), Utf8ToWide((env.Home() / ".local/share").string()));
}

TEST(GetSystemErrorMessage, KnownUnknownAndModuleNotFound) {
    const std::wstring denied = GetSystemErrorMessage(ERROR_ACCESS_DENIED);
    // back() is undefined on an empty string, so the size is asserted before it is used.
    ASSERT_GT(denied.size(), 1u);
    EXPECT_EQ(denied.back(), L'\n');
    EXPECT_EQ(GetSystemErrorMessage(ERROR_MOD_NOT_FOUND), kModuleNotFoundMessage);
    EXPECT_EQ(GetSystemErrorMessage(0xDEAD), L"");
}

// nullptr means that the table has no text for the code; GetModuleErrorMessage then answers with
// kNoModuleMessage.
const wchar_t* FakeStatusText(DWORD code) {
    return code == 0xC000000D ? L"A parameter was wrong.\n" : nullptr;
}

TEST(GetModuleErrorMessage, ReadsTheModulesMessageTable) {
    EXPECT_EQ(GetModuleErrorMessage(0xC000000D, nullptr), kNullModuleMessage);

    // The cryptor's way to NTDLL: the system directory, a backslash and the file name.
    std::wstring directory(GetSystemDirectoryW(nullptr, 0), L'\0');
    // The first call returns the size with the terminator, the second the length without it. The
    // resize drops that NUL, which would otherwise end the path before the file name.
    directory.resize(GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size())));
    HMODULE ntdll = GetModuleHandleW((directory + L"\\NTDLL.DLL").c_str());
    ASSERT_NE(ntdll, nullptr);

    Corvanta::Platform::MessageTableLookup previous = nullptr;
    // The lookup above used capitals, yet both spellings mean the same module. The checks up to
    // the restore are EXPECTs, which do not return, so the previous table is put back even when
    // one fails.
    ASSERT_TRUE(Corvanta::Platform::SetSystemModuleMessageTable(L"ntdll.dll", &FakeStatusText, &previous));
    EXPECT_EQ(GetModuleErrorMessage(0xC000000D, ntdll), L"A parameter was wrong.\n");
    EXPECT_EQ(GetModuleErrorMessage(0xC0000001, ntdll), kNoModuleMessage);
    Corvanta::Platform::SetSystemModuleMessageTable(L"ntdll.dll", previous);

    EXPECT_EQ(GetModuleErrorMessage(5, LoadSystemLibrary(L"libm.so.6")), kNoModuleMessage);
}

// A thread of its own keeps the test runner's name unchanged. The 64-byte buffer is longer than a
// Linux thread name, so a cut seen here comes from SetCurrentThreadName.
std::string NameOfThreadNamed(const std::string& name) {
    char result[64] = {};
    std::thread([&] {
        SetCurrentThreadName(name);
        pthread_getname_np(pthread_self(), result, sizeof(result));
    }).join();
    return result;
}

TEST(SetCurrentThreadName, KeepsFifteenBytesWithoutSplittingACharacter) {
    EXPECT_EQ(NameOfThreadNamed("Request: Login"), "Request: Login");
    EXPECT_EQ(NameOfThreadNamed("Request: HeartBeat"), "Request: HeartB");
    // 14 ASCII bytes and a two-byte character: the character does not fit and is left out.
    EXPECT_EQ(NameOfThreadNamed("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");
    // 13 ASCII bytes and the two-byte character make exactly 15, so only the "z" is lost.
    EXPECT_EQ(NameOfThreadNamed("abcdefghijklm\xC3\xA9z"), "abcdefghijklm\xC3\xA9");
}

}  // namespace
