/*
 * Checks registry reads that are backed by a directory tree: a key is a directory below the
 * registry root and a string value is a UTF-8 file in it. The fixture writes one value before each
 * test, and Query opens the key, reads the value and closes the key again, handing back the
 * status, text and size. Sizes are in bytes and include the terminating NUL. The test of the size
 * query makes these calls itself, because it needs the key to stay open between them.
 */
#include "platform/win_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win_error.h"
#include "platform/win_process.h"
#include "support/test_environment.h"

namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(environment.RegistryRoot() / "SOFTWARE" / "Maker" / "Product");
        Write("SOFTWARE/Maker/Product/Location", "/opt/m\xC3\xA4ker/product\n");
    }

    void Write(const std::string& relative, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a query reads it. Binary mode keeps the bytes as given.
        std::ofstream(environment.RegistryRoot() / relative, std::ios::binary) << text;
    }

    // Opens the key, queries the value into a buffer of `capacity` characters and closes it.
    LSTATUS Query(const wchar_t* key, const wchar_t* value, std::wstring& text, DWORD capacity = MAX_PATH,
                  DWORD* size = nullptr) {
        // Starts as null so that a failed open can be seen to have left no handle behind.
        HKEY handle = nullptr;
        const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle);
        if (opened != ERROR_SUCCESS) {
            EXPECT_EQ(handle, nullptr);
            return opened;
        }
        std::wstring buffer(capacity, L'\0');
        // Goes in as the room in the buffer and comes back as the size of the value, both in
        // bytes, not characters.
        DWORD bytes = capacity * sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS status =
            RegQueryValueExW(handle, value, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &bytes);
        // The caller's text is replaced only on success, so after a failed query it keeps what it
        // held before.
        if (status == ERROR_SUCCESS) {
            EXPECT_EQ(type, REG_SZ);
            text = buffer.c_str();
        }
        // The size is passed on after a failure too, since with ERROR_MORE_DATA it tells how much
        // room is needed.
        if (size != nullptr) {
            *size = bytes;
        }
        EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
        return status;
    }

    PxIpcTest::ScopedTestEnvironment environment;
};

TEST_F(Registry, ReadsAStringValueOfANestedKeyWithoutItsLineEnd) {
    std::wstring text;
    DWORD size = 0;
    ASSERT_EQ(Query(L"SOFTWARE\\Maker\\Product", L"Location", text, MAX_PATH, &size), ERROR_SUCCESS);
    EXPECT_EQ(text, L"/opt/m\u00e4ker/product");
    // The text has 18 characters once the line end is dropped, so the size covers 19 with the NUL:
    // 76 bytes where wchar_t takes 4.
    EXPECT_EQ(size, (text.size() + 1) * sizeof(wchar_t));
}

TEST_F(Registry, MissingKeysAndValuesAreNotFound) {
    fs::create_directories(environment.RegistryRoot() / "SOFTWARE" / "Maker" / "Product" / "Sub");
    Write("SOFTWARE/Maker/File", "a value, not a key");
    struct Case {
        const wchar_t* key;
        const wchar_t* value;
    };
    // The first four cases are a key without a directory, a file asked for as a key, a value
    // without a file and a directory asked for as a value. Existing under the name is not enough;
    // the kind must fit too.
    for (const Case& c : {Case{L"SOFTWARE\\Maker\\Other", L"Location"}, Case{L"SOFTWARE\\Maker\\File", L"Location"},
                          Case{L"SOFTWARE\\Maker\\Product", L"Missing"}, Case{L"SOFTWARE\\Maker\\Product", L"Sub"},
                          Case{L"SOFTWARE\\Maker\\Product", L""}}) {
        std::wstring text;
        EXPECT_EQ(Query(c.key, c.value, text), ERROR_FILE_NOT_FOUND) << c.key << L" " << c.value;
    }
}

TEST_F(Registry, KeyNamesCannotLeaveTheTree) {
    fs::create_directories(environment.Root() / "outside");
    std::ofstream(environment.Root() / "outside" / "Location") << "secret";
    std::wstring text;
    EXPECT_EQ(Query(L"..\\outside", L"Location", text), ERROR_FILE_NOT_FOUND);
    // Three steps up from this key lead to the registry root and the fourth goes above it. Slashes
    // and dots in a value name must not act as path steps.
    EXPECT_EQ(Query(L"SOFTWARE\\Maker\\Product", L"../../../../outside/Location", text), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(L"SOFTWARE/../../outside", L"Location", text), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, AValueThatDoesNotFitAsksForMoreAndLeavesTheBuffer) {
    std::wstring text = L"untouched";
    DWORD size = 0;
    const std::wstring expected = L"/opt/m\u00e4ker/product";
    // Room for 18 characters is one short, because the NUL needs a place as well.
    EXPECT_EQ(Query(L"SOFTWARE\\Maker\\Product", L"Location", text, static_cast<DWORD>(expected.size()), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, (expected.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(text, L"untouched");
    // Exactly the text and its NUL fit.
    EXPECT_EQ(Query(L"SOFTWARE\\Maker\\Product", L"Location", text, static_cast<DWORD>(expected.size() + 1)),
              ERROR_SUCCESS);
    EXPECT_EQ(text, expected);
}

TEST_F(Registry, ASizeQueryNeedsNoBuffer) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Maker\\Product", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD size = 0;
    // Without a buffer the call succeeds and only reports the size, and the type may be left out
    // too.
    EXPECT_EQ(RegQueryValueExW(key, L"Location", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, (std::wstring(L"/opt/m\u00e4ker/product").size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A closed handle is no longer known, so closing or querying it again gives an error.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(key, L"Location", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, ProcessesHereAreNeverUnderWow64) {
    // Starts as TRUE so that the check passes only if the call writes its answer.
    BOOL wow64 = TRUE;
    EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    EXPECT_FALSE(wow64);
}

}  // namespace
