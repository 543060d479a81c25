#include "platform/win_known_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "foundation/text_utils.h"
#include "platform/win_error.h"
#include "platform/win_memory.h"
#include "support/test_environment.h"

namespace {

using Corvanta::StdUtil::Utf8ToWide;

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY | KF_FLAG_NO_ALIAS, nullptr, &path);
    std::wstring text = path ? std::wstring(path) : std::wstring();
    CoTaskMemFree(path);
    EXPECT_EQ(SUCCEEDED(result), !text.empty());
    return text;
}

TEST(SHGetKnownFolderPath, FoldersFollowTheLinuxConventions) {
    PxIpcTest::ScopedTestEnvironment env;
    const std::string home = env.Home().string();
    EXPECT_EQ(KnownFolder(FOLDERID_Profile), Utf8ToWide(home));
    EXPECT_EQ(KnownFolder(FOLDERID_LocalAppData), Utf8ToWide(env.DataHome().string()));

    env.Set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(KnownFolder(FOLDERID_LocalAppData), Utf8ToWide(home + "/.local/share"));

    env.Set("HOME", std::nullopt);
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(KnownFolder(FOLDERID_Profile), Utf8ToWide(entry->pw_dir));
    EXPECT_EQ(KnownFolder(FOLDERID_LocalAppData), Utf8ToWide(std::string(entry->pw_dir) + "/.local/share"));
}

TEST(SHGetKnownFolderPath, ProgramDataIsNotAKnownFolderHere) {
    PxIpcTest::ScopedTestEnvironment env;
    PWSTR path = reinterpret_cast<PWSTR>(&env);
    EXPECT_TRUE(FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)));
    EXPECT_EQ(path, nullptr);
}

TEST(GetEnvironmentVariableW, ReportsTheSizeItNeeds) {
    PxIpcTest::ScopedTestEnvironment env;
    env.Set("PXIPC_TEST_VALUE", "caf\xC3\xA9");
    wchar_t small[4] = {};
    EXPECT_EQ(GetEnvironmentVariableW(L"PXIPC_TEST_VALUE", small, 4), 5u);
    wchar_t fits[5] = {};
    EXPECT_EQ(GetEnvironmentVariableW(L"PXIPC_TEST_VALUE", fits, 5), 4u);
    EXPECT_EQ(std::wstring(fits), L"caf\u00e9");
    env.Set("PXIPC_TEST_VALUE", std::nullopt);
    EXPECT_EQ(GetEnvironmentVariableW(L"PXIPC_TEST_VALUE", fits, 5), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace
