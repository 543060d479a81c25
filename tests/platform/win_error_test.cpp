#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/format_message.h"
#include "platform/win_memory.h"
#include "platform/win_module.h"

namespace {

TEST(Win32ErrorFromErrno, MapsTheErrorsThatReachCallers) {
    const struct {
        int error;
        DWORD code;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ENOSPC, ERROR_DISK_FULL},
        {EXDEV, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Corvanta::Platform::Win32ErrorFromErrno(c.error), c.code) << c.error;
    }
}

TEST(FormatMessageW, SystemTextsIntoAllocatedAndCallerBuffers) {
    wchar_t* allocated = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                        ERROR_INVALID_ACL, 0x400, reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    const std::wstring text(allocated);
    LocalFree(allocated);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(text.back(), L'\n');

    wchar_t small[4] = {};
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_ACL, 0, small, 4, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    wchar_t fits[128] = {};
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_ACL, 0, fits, 128, nullptr), length);
    EXPECT_EQ(std::wstring(fits), text);
}

TEST(FormatMessageW, CodesWithoutTextFail) {
    wchar_t* allocated = nullptr;
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0,
                             reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
              0u);
    EXPECT_EQ(allocated, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // 126 has no system text: its callers word it themselves.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_MOD_NOT_FOUND,
                             0, reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
              0u);

    HMODULE library = LoadLibraryW(L"libm.so.6");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE, library, 5, 0,
                             reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    FreeLibrary(library);
}

TEST(LastError, IsKeptPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenByOtherThread = 1;
    std::thread([&] { seenByOtherThread = GetLastError(); }).join();
    EXPECT_EQ(seenByOtherThread, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
