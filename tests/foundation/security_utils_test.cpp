/*
 * Checks how SDDL text becomes a security descriptor in memory and how it becomes mode bits on a
 * real directory. The first tests look at error codes and at the layout of the descriptor; the
 * fixture's tests apply two access levels to directories and read the modes back with stat. The
 * last test repeats the access checks as another user, because root's own access says little about
 * what the modes permit.
 */
#include "foundation/security_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/text_utils.h"
#include "platform/win_error.h"
#include "platform/win_memory.h"
#include "platform/win_security.h"
#include "support/child_process.h"
#include "support/test_environment.h"

namespace {

using namespace Corvanta::StdUtil;
namespace fs = std::filesystem;

// A single entry for everyone (WD). Applied to a directory it is expected to give mode 01777.
const std::wstring kProductLevelSddl = L"D:P(A;;0x1201bf;;;WD)";

// Grants full access to the system, the administrators and the current effective user, whose uid
// ends the S-1-22-1 SID. The blanks inside the entries are part of the test: the parser has to
// accept them. The uid is read at the call, so a call made after a change of user would name that
// other user.
std::wstring UserLevelSddl() {
    return L"D:P(A; OICI; FA;;; SY)(A; OICI; FA;;; BA)(A; OICI; FA;;;S-1-22-1-" + std::to_wstring(geteuid()) + L")";
}

// Keeps the permission bits together with the set-id and sticky bits and drops the file type, so a
// sticky directory reads as 01777. If stat fails, the failure is recorded and the zeroed structure
// gives 0.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::wstring Wide(const fs::path& path) {
    return Utf8ToWide(path.string());
}

TEST(SddlToAbsoluteSecurityDescriptor, EmptyAndMalformedTextGiveNoDescriptor) {
    const struct {
        const wchar_t* sddl;
        DWORD error;
    } cases[] = {
        {L"", ERROR_BAD_ARGUMENTS},
        {L"not sddl", ERROR_INVALID_PARAMETER},
        {L"D:P(A;;FA;;;XX)", ERROR_INVALID_ACL},     // unknown SID alias
        {L"D:P(A;;FA;;WD)", ERROR_INVALID_ACL},      // five fields
        {L"D:P(Q;;FA;;;WD)", ERROR_INVALID_ACL},     // unknown entry type
        {L"D:P(A;;0xZZ;;;WD)", ERROR_INVALID_ACL},   // bad mask
        {L"D:P(A;XY;FA;;;WD)", ERROR_INVALID_ACL},   // bad flags
        {L"D:P(A;;FA;;;WD", ERROR_INVALID_ACL},      // unclosed entry
        {L"D:P(A;;FA;;;S-1-x)", ERROR_INVALID_ACL},  // bad SID
    };
    for (const auto& c : cases) {
        // Starts the output pointer at a non-null address, so that finding null afterwards proves
        // the function cleared it on failure.
        int sentinel = 0;
        void* descriptor = &sentinel;
        EXPECT_EQ(SddlToAbsoluteSecurityDescriptor(c.sddl, &descriptor), c.error) << WideToUtf8(c.sddl);
        EXPECT_EQ(descriptor, nullptr) << WideToUtf8(c.sddl);
    }
}

TEST(SddlToAbsoluteSecurityDescriptor, ValidTextGivesAnAbsoluteProtectedDacl) {
    const struct {
        std::wstring sddl;
        WORD entries;
    } cases[] = {{kProductLevelSddl, 1}, {UserLevelSddl(), 3}, {L"D:", 0}};
    for (const auto& c : cases) {
        void* descriptor = nullptr;
        ASSERT_EQ(SddlToAbsoluteSecurityDescriptor(c.sddl, &descriptor), ERROR_SUCCESS) << WideToUtf8(c.sddl);
        ASSERT_NE(descriptor, nullptr);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_FALSE(control & SE_SELF_RELATIVE);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
        EXPECT_TRUE(present);
        // Matters most for "D:", which has no entries: it must yield a DACL that exists and is
        // empty. In Windows terms that grants nobody access, while a null DACL grants everyone
        // full access.
        ASSERT_NE(dacl, nullptr);
        EXPECT_EQ(dacl->AceCount, c.entries);
        // The DACL lives inside the one block.
        const auto* block = static_cast<const BYTE*>(descriptor);
        EXPECT_GT(reinterpret_cast<const BYTE*>(dacl), block);
        // LocalFree returns null on success. One call is enough, because the DACL is part of the
        // same block and must not be freed separately.
        EXPECT_EQ(LocalFree(descriptor), nullptr);
    }
}

// Gives each test its own temporary root that other users can pass through, and makes directories
// in it with an exact mode.
class FileSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        // Let other users traverse to the test's directories, so that a child dropped to
        // nobody meets the modes under test and not the temporary root's.
        fs::permissions(env_.Root(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    }

    fs::path MakeDirectory(const std::string& name, mode_t mode) {
        const fs::path path = env_.Root() / name;
        fs::create_directory(path);
        // Set separately because the umask reduces the mode a directory is created with: under
        // 022, a wanted 0777 would come out as 0755.
        chmod(path.c_str(), mode);
        return path;
    }

    PxIpcTest::ScopedTestEnvironment env_;
};

TEST_F(FileSecurity, SddlOfTheTwoLevelsGivesTheirModes) {
    const fs::path product = MakeDirectory("product", 0777);
    const fs::path user = MakeDirectory("user", 0755);
    EXPECT_FALSE(HasDacl(Wide(product))) << "0777 is a null DACL";

    EXPECT_EQ(SetDaclFromSddl(Wide(product), kProductLevelSddl), ERROR_SUCCESS);
    EXPECT_EQ(SetDaclFromSddl(Wide(user), UserLevelSddl()), ERROR_SUCCESS);
    // The sticky bit is what sets this apart from the 0777 it started with: everyone may still
    // create files, but may not remove those of others. It is also why HasDacl turns from false to
    // true below.
    EXPECT_EQ(ModeOf(product), 01777u);
    EXPECT_EQ(ModeOf(user), 0700u);
    EXPECT_TRUE(HasDacl(Wide(product)));
    EXPECT_TRUE(HasDacl(Wide(user)));
    EXPECT_TRUE(HasReadWriteAccess(Wide(product)));
    EXPECT_TRUE(HasReadWriteAccess(Wide(user)));
}

TEST_F(FileSecurity, FailuresLeaveThePathAsItWas) {
    const fs::path dir = MakeDirectory("dir", 0755);
    EXPECT_EQ(SetDaclFromSddl(Wide(dir), L"D:P(A;;FA;;;nobody)"), ERROR_INVALID_ACL);
    EXPECT_EQ(SetDaclFromSddl(Wide(dir), L""), ERROR_BAD_ARGUMENTS);
    // Both rejected texts must leave the mode alone, so the text has to be found valid before the
    // path is changed.
    EXPECT_EQ(ModeOf(dir), 0755u);

    const fs::path missing = env_.Root() / "missing";
    EXPECT_EQ(SetDaclFromSddl(Wide(missing), kProductLevelSddl), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(HasDacl(Wide(missing)));
    EXPECT_FALSE(HasReadWriteAccess(Wide(missing)));
}

TEST_F(FileSecurity, AnotherUserMeetsTheModesAndCannotChangeThem) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to own directories that another user then meets";
    }
    const fs::path product = MakeDirectory("product", 0777);
    const fs::path user = MakeDirectory("user", 0755);
    // Stops the test on failure, since the checks made as nobody mean nothing unless both levels
    // are in place.
    ASSERT_EQ(SetDaclFromSddl(Wide(product), kProductLevelSddl), ERROR_SUCCESS);
    ASSERT_EQ(SetDaclFromSddl(Wide(user), UserLevelSddl()), ERROR_SUCCESS);

    // Each check returns its own number, so a failing result names the check that broke; 0 means
    // that all three held.
    EXPECT_EQ(PxIpcTest::RunAsNobody([&] {
                  if (!HasReadWriteAccess(Wide(product))) return 1;
                  if (HasReadWriteAccess(Wide(user))) return 2;
                  // Being allowed to write in a directory does not include changing its mode,
                  // which Unix leaves to the owner and root. The mode check at the end confirms
                  // that the refused call changed nothing.
                  if (SetDaclFromSddl(Wide(product), L"D:P(A;;FA;;;WD)") != ERROR_ACCESS_DENIED) return 3;
                  return 0;
              }),
              0);
    EXPECT_EQ(ModeOf(product), 01777u);
}

}  // namespace
