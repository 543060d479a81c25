/*
 * Checks the translation between Unix file modes and Win32 access lists in both directions. The
 * fixture creates files with an exact mode; ReadDacl shows the list that a mode turns into, and
 * ModeOf shows the mode that SetNamedSecurityInfoW leaves. A null DACL stands for full access by
 * everybody, whereas an empty, unprotected one makes a file take over its directory's bits. User
 * and group SIDs end in the Unix id, as S-1-22-1-uid and S-1-22-2-gid, and the process token must
 * report the same user SID.
 */
#include "platform/win_security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/text_utils.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"
#include "platform/win_memory.h"
#include "platform/win_process.h"
#include "platform/win_token.h"
#include "support/test_environment.h"

namespace {

namespace fs = std::filesystem;
using Corvanta::StdUtil::Utf8ToWide;

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type but keeps the sticky bit, so 01777 and 0777 stay distinct. If
    // stat fails, the zeroed structure gives 0.
    return info.st_mode & 07777;
}

class NamedSecurity : public ::testing::Test {
protected:
    fs::path Make(const std::string& name, bool directory, mode_t mode) {
        const fs::path path = env_.Root() / name;
        if (directory) {
            fs::create_directories(path);
        } else {
            std::ofstream(path).put('x');
        }
        // Creating a file or directory applies the umask, which could take bits from a mode such
        // as 0777. chmod sets the mode exactly.
        chmod(path.c_str(), mode);
        return path;
    }

    // The DACL that GetNamedSecurityInfoW reads: null, or the masks of its entries by SID text.
    std::optional<std::vector<std::pair<std::string, ACCESS_MASK>>> ReadDacl(const fs::path& path) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(GetNamedSecurityInfoW(Utf8ToWide(path.string()).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &descriptor),
                  ERROR_SUCCESS);
        // No value means a null DACL, which grants everything. That is not the same as a list
        // without entries, so the two are kept apart.
        std::optional<std::vector<std::pair<std::string, ACCESS_MASK>>> result;
        if (dacl != nullptr) {
            result.emplace();
            const auto* bytes = reinterpret_cast<const BYTE*>(dacl);
            // The entries follow the 8-byte ACL header and vary in length with their SID, so the
            // walk advances by each entry's own AceSize.
            size_t offset = sizeof(ACL);
            for (WORD i = 0; i < dacl->AceCount; ++i) {
                ACCESS_ALLOWED_ACE ace;
                std::memcpy(&ace, bytes + offset, sizeof(ace));
                char* sid = nullptr;
                // The SID begins 8 bytes into the entry, after a 4-byte header and a 4-byte mask.
                EXPECT_TRUE(ConvertSidToStringSidA(const_cast<BYTE*>(bytes + offset + 8), &sid));
                result->emplace_back(sid, ace.Mask);
                LocalFree(sid);
                offset += ace.Header.AceSize;
            }
        }
        // The DACL lies inside the descriptor, so this must wait until the entries have been
        // copied out.
        LocalFree(descriptor);
        return result;
    }

    PxIpcTest::ScopedTestEnvironment env_;
};

TEST_F(NamedSecurity, ModesThatGiveEverybodyEverythingReadAsANullDacl) {
    const struct {
        const char* name;
        bool directory;
        mode_t mode;
        bool nullDacl;
    } cases[] = {
        {"open-dir", true, 0777, true},   {"sticky-dir", true, 01777, false}, {"private-dir", true, 0700, false},
        {"open-file", false, 0666, true}, {"read-only", false, 0644, false},
    };
    // The sticky bit stops users from deleting each other's files, so 01777 is less than full
    // access. A file counts as fully open at 0666, without execute, while the open directory here
    // has 0777.
    for (const auto& c : cases) {
        const auto dacl = ReadDacl(Make(c.name, c.directory, c.mode));
        EXPECT_EQ(!dacl.has_value(), c.nullDacl) << c.name;
    }
}

TEST_F(NamedSecurity, DaclReadFromAModeNamesOwnerGroupAndEveryone) {
    const fs::path dir = Make("dir", true, 0750);
    const std::string owner = "S-1-22-1-" + std::to_string(geteuid());
    const std::string group = "S-1-22-2-" + std::to_string(getegid());
    const auto dacl = ReadDacl(dir);
    ASSERT_TRUE(dacl.has_value());
    ASSERT_EQ(dacl->size(), 2u) << "no entry for Everyone, who has no bits";
    // In 0750 the owner's 7 gives read, write and execute, and the group's 5 gives read and
    // execute. The 0 for others yields no entry.
    EXPECT_EQ((*dacl)[0], std::make_pair(owner, FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE));
    EXPECT_EQ((*dacl)[1], std::make_pair(group, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE));
}

TEST_F(NamedSecurity, NullDaclOpensDirectoriesAndFilesDespiteTheUmask) {
    const fs::path dir = Make("dir", true, 0700);
    const fs::path file = Make("dir/file", false, 0600);
    for (const auto& path : {dir, file}) {
        // The call takes a pointer to non-const text, so the name needs a modifiable string.
        std::wstring name = Utf8ToWide(path.string());
        EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        nullptr, nullptr),
                  ERROR_SUCCESS);
    }
    // The same null DACL gives different modes by type: a directory needs execute to be entered, a
    // plain file gets none.
    EXPECT_EQ(ModeOf(dir), 0777u);
    EXPECT_EQ(ModeOf(file), 0666u);
}

TEST_F(NamedSecurity, AnUnprotectedEmptyDaclInheritsTheDirectorysBits) {
    // What a named object's file gets: its directory's bits, without execute and sticky.
    const struct {
        mode_t directory;
        mode_t file;
    } cases[] = {{0700, 0600}, {01777, 0666}, {0750, 0640}};
    // The file starts at 0666, so the first and third cases show bits being removed. For 0750 the
    // digits become 6, 4 and 0: dropping execute turns 7 into 6 and 5 into 4.
    for (const auto& c : cases) {
        const fs::path dir = Make("dir" + std::to_string(c.directory), true, c.directory);
        const fs::path file = Make("dir" + std::to_string(c.directory) + "/segment", false, 0666);
        ACL empty{};
        ASSERT_TRUE(InitializeAcl(&empty, sizeof(empty), ACL_REVISION));
        std::wstring name = Utf8ToWide(file.string());
        EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        &empty, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(ModeOf(file), c.file) << std::oct << c.directory;
    }
}

TEST_F(NamedSecurity, MalformedAclIsRefused) {
    const fs::path dir = Make("dir", true, 0755);
    ACL broken{};
    ASSERT_TRUE(InitializeAcl(&broken, sizeof(broken), ACL_REVISION));
    broken.AceCount = 1;  // an entry that does not fit in its 8 bytes
    std::wstring name = Utf8ToWide(dir.string());
    EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &broken,
                                    nullptr),
              ERROR_INVALID_ACL);
    // The unchanged mode shows that the list is checked before anything is applied.
    EXPECT_EQ(ModeOf(dir), 0755u);
    // Four bytes cannot hold even the 8-byte ACL header.
    EXPECT_FALSE(InitializeAcl(&broken, 4, ACL_REVISION));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ProcessToken, UserSidIsTheUnixUserSid) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD needed = 0;
    // The first call has no buffer and fails on purpose; it delivers the size for the second.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
    char* text = nullptr;
    // The SID pointer leads into the buffer, which therefore has to outlive this use.
    ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
    EXPECT_EQ(std::string(text), "S-1-22-1-" + std::to_string(geteuid()));
    LocalFree(text);
    EXPECT_TRUE(CloseHandle(token));
    // The first close removed the handle, so a second one must fail rather than pass unnoticed.
    EXPECT_FALSE(CloseHandle(token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
