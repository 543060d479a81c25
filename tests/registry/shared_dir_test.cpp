/*
 * Checks how the per-user shared directory is resolved on Linux: which levels are made and with
 * which modes, what a repeated resolution cleans away, and when the private fallback is taken
 * instead. A test starts from a fresh environment, plants directories, files or links at the
 * levels it is about, resolves through SharedDir, and then compares both the returned path and
 * what is left on disk. Cases that involve a second account, or hide the boot id, need root and
 * are skipped without it. The tests at the end cover the descriptor that adjusts file modes and
 * the text helpers that the paths are built from.
 */
#include "registry/shared_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include "foundation/system_utils.h"
#include "foundation/text_utils.h"
#include "registry/line_recorder.h"
#include "registry/shared_memory_descriptor.h"
#include "support/child_process.h"
#include "support/test_environment.h"

namespace {

namespace fs = std::filesystem;
using Corvanta::Ipc::get_shared_dir;

// Serves as user id and group id alike. It is passed to the system calls as a number, so no
// account entry has to exist for it.
constexpr uid_t kUnprivilegedUid = 65534;

// The name expected for the last level. An unreadable or empty boot id leaves the string empty and
// yields "default", the name that the resolution is expected to use in that case too.
std::string BootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id.empty() ? "default" : id;
}

// The mask keeps the sticky bit along with the permission bits, so 01777 and 0777 compare as
// different. Links are followed. If stat fails, the failure is recorded and the zeroed struct
// gives mode 0, so the caller goes on.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Each call resolves the chain again, with its cleaning, so tests call it a second time to see
// what happens to things planted after the first. Exceptions pass through to the caller.
std::string SharedDir() {
    std::string dir;
    get_shared_dir(dir);
    return dir;
}

// The temporary stream is closed at the end of the statement, so the byte is on disk before the
// next step. A missing parent directory is not reported; create it first.
void Touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

// The levels of the chain in a fresh environment, whose profile folder is named "home".
struct Chain {
    // Every Chain owns its own environment, so a test that loops over cases declares one inside
    // the loop to keep the cases apart.
    PxIpcTest::ScopedTestEnvironment env;
    fs::path ProductLevel() const { return env.ProgramData() / "Corvanta" / "PXSDK"; }
    // The level's name is the profile folder's name in hexadecimal, byte by byte: "home" is 68 6F
    // 6D 65.
    fs::path UserLevel() const { return ProductLevel() / "686F6D65"; }
    fs::path Interprocess() const { return UserLevel() / "interprocess"; }
    fs::path Fallback() const { return env.DataHome() / "Corvanta" / "Pellix Services" / "Interprocess" / BootId(); }
};

// Deriving from Chain lets the test bodies use env and the level paths directly. GoogleTest builds
// a new fixture for each test, and with it a new environment.
class SharedDirTest : public ::testing::Test, protected Chain {};

TEST_F(SharedDirTest, ResolvesTheChainWithItsModes) {
    const std::string dir = SharedDir();

    EXPECT_EQ(dir, (Interprocess() / BootId()).string());
    EXPECT_EQ(Corvanta::Ipc::GetBootStamp(), BootId());
    // Shared by all accounts: anyone may add a level here, but the sticky bit stops them from
    // renaming or removing one that belongs to somebody else. The levels below are for the user
    // alone.
    EXPECT_EQ(ModeOf(ProductLevel()), 01777u);
    EXPECT_EQ(ModeOf(UserLevel()), 0700u);
    EXPECT_EQ(ModeOf(Interprocess()), 0700u);
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(Corvanta::Ipc::GetSharedDirText(), dir);
    // A second resolution finds everything in place and answers the same.
    EXPECT_EQ(SharedDir(), dir);
}

TEST_F(SharedDirTest, ProfileNameWithNonAsciiBytesIsHexEncoded) {
    // The name holds one two-byte UTF-8 character, C3 BC, which must appear as those bytes: 6A,
    // C3BC, 72, 67, 65, 6E. The escape \xBC ends where it does because the r after it is no
    // hexadecimal digit.
    const fs::path home = env.Root() / "j\xC3\xBCrgen";
    fs::create_directories(home);
    env.Set("HOME", home.string());

    EXPECT_EQ(SharedDir(), (ProductLevel() / "6AC3BC7267656E" / "interprocess" / BootId()).string());
}

TEST_F(SharedDirTest, CleaningRemovesEarlierBootsAndStrayFilesOnly) {
    // Resolving first creates the directories that the files below are planted in.
    const fs::path current = SharedDir();
    Touch(current / "PXSDKIpcServers-v2");
    Touch(Interprocess() / "x.lock");
    // At this level a name with a leading dot is spared. The .hidden file planted further down
    // gets no such protection, since it goes with the old boot's whole directory.
    Touch(Interprocess() / ".keep");
    fs::create_directories(Interprocess() / "0ld-boot-stamp" / "nested");
    Touch(Interprocess() / "0ld-boot-stamp" / "nested" / "segment");
    Touch(Interprocess() / "0ld-boot-stamp" / "nested" / ".hidden");
    // Links go themselves; what they point at stays.
    const fs::path kept = env.Root() / "kept";
    fs::create_directories(kept);
    Touch(kept / "file");
    fs::create_directory_symlink(kept, Interprocess() / "linked-boot");
    // A second link, deep inside a directory that is removed recursively: the removal must unlink
    // it and not descend into its target.
    fs::create_directory_symlink(kept, Interprocess() / "0ld-boot-stamp" / "nested" / "link");

    // This second resolution does the cleaning that the checks below look at.
    EXPECT_EQ(SharedDir(), current.string());

    EXPECT_TRUE(fs::exists(current / "PXSDKIpcServers-v2"));
    EXPECT_TRUE(fs::exists(Interprocess() / ".keep"));
    EXPECT_FALSE(fs::exists(Interprocess() / "x.lock"));
    EXPECT_FALSE(fs::exists(Interprocess() / "0ld-boot-stamp"));
    EXPECT_FALSE(fs::is_symlink(Interprocess() / "linked-boot"));
    EXPECT_TRUE(fs::exists(kept / "file"));
}

TEST_F(SharedDirTest, ExistingProductLevelWithAccessibleModeIsKept) {
    fs::create_directories(ProductLevel());
    // Neither the group nor others may write here. The resolution must leave that as it is and not
    // widen it to the 01777 it gives a level of its own making.
    fs::permissions(ProductLevel(), fs::perms(0750));

    SharedDir();

    EXPECT_EQ(ModeOf(ProductLevel()), 0750u);
}

TEST_F(SharedDirTest, BaseThatCannotBeCreatedIsReportedAndTheResolutionThrows) {
    // Nothing can be created below a regular file, not even by root, so this case works under any
    // account.
    const fs::path blocker = env.Root() / "not-a-directory";
    Touch(blocker);
    env.Set("PROGRAMDATA", (blocker / "pd").string());

    ::testing::internal::CaptureStdout();
    // A level that is refused leads to the fallback, but a base that cannot be made ends in an
    // exception. The message on standard output names the first level that the code tries to make,
    // "Corvanta" below the configured directory.
    EXPECT_THROW(SharedDir(), boost::interprocess::interprocess_exception);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("Failed to create directories: " + (blocker / "pd" / "Corvanta").string() + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nError: "), std::string::npos) << out;
}

// Resolves the shared directory in a child that has dropped to an unprivileged user; the
// result, or "exception: " and the exception's text.
std::string ResolveAsUnprivilegedUser() {
    // The child cannot hand back a string through its exit status, so it sends the text through
    // this pipe.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string result = "setuid failed";
        // The group has to go first: once the user id is dropped, the process no longer has the
        // right to change its group. If either call fails, the text "setuid failed" is what the
        // caller's comparison shows.
        if (::setgid(kUnprivilegedUid) == 0 && ::setuid(kUnprivilegedUid) == 0) {
            try {
                result = SharedDir();
            } catch (const boost::interprocess::interprocess_exception& e) {
                // The number comes first so that the test can tell which system error was kept,
                // for example "exception: 1: " for EPERM on Linux.
                result = "exception: " + std::to_string(e.get_native_error()) + ": " + e.what();
            }
        }
        (void)!::write(pipeFds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[512];
    // The loop ends when read returns 0, which happens only once no write end is open. That is why
    // the parent closes its own copy first. Reading in pieces allows results longer than the
    // buffer.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) result.append(buffer, n);
    ::close(pipeFds[0]);
    // The child is reaped after the pipe is drained, so it can never block on a full pipe while
    // the parent waits. Its status is not examined, because the text carries the outcome.
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

// Root may change the mode of any directory, so the denial runs in a child that has dropped
// to an unprivileged user: it meets a user level owned by root with a null DACL (mode 0777),
// cannot make it private, and must use its LocalAppData directory instead.
// A process that cannot read the boot id (in a mount namespace) goes by "default": it cannot
// tell an earlier boot's directory from the current one, so it cleans nothing, and processes that
// know the boot leave its directory, which belongs to this boot too.
TEST_F(SharedDirTest, WithoutTheBootIdNothingIsCleanedAndTheDefaultDirectoryStays) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to hide the boot id in a mount namespace";
    }
    // Resolved while the boot id is still readable, so that the helper meets a directory whose
    // name it cannot recognise as current.
    const fs::path current = SharedDir();
    Touch(current / "PXSDKIpcServers-v2");
    // The bind mount lives in a mount namespace of its own, so it vanishes with the command and
    // the rest of the system still sees the boot id. Reading /dev/null in its place gives an empty
    // line. exec replaces the shell, so the status seen here is the helper's own, while 77 marks a
    // failed mount.
    const std::string command = std::string(
                                    "unshare -m sh -c 'mount --bind /dev/null /proc/sys/kernel/random/boot_id "
                                    "|| exit 77; exec \"") +
                                PXIPC_REGISTRY_HELPER + "\" read'";
    const int status = std::system(command.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot hide the boot id: no mount namespace";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    // The helper went by "default" and must not have taken this directory for that of an earlier
    // boot.
    EXPECT_TRUE(fs::exists(current / "PXSDKIpcServers-v2"));
    EXPECT_TRUE(fs::is_directory(Interprocess() / "default"));

    // Now the other direction: this process knows the boot id and cleans, yet must spare
    // "default".
    EXPECT_EQ(SharedDir(), current.string());
    EXPECT_TRUE(fs::is_directory(Interprocess() / "default"));
}

class SharedDirDenialTest : public SharedDirTest {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests below need no check for
    // root themselves.
    void SetUp() override {
        if (!PxIpcTest::IsRoot()) {
            GTEST_SKIP() << "needs root to own a user level that another user then meets";
        }
        fs::create_directories(UserLevel());
        // The modes are set explicitly after the creation, because the umask cuts those that a new
        // directory gets.
        fs::permissions(ProductLevel(), fs::perms(01777));
        fs::permissions(UserLevel(), fs::perms(0777));
        // The unprivileged child has to be able to pass through the root of the environment to
        // reach anything in it.
        fs::permissions(env.Root(), fs::perms(0755));
    }
};

TEST_F(SharedDirDenialTest, UserLevelThatCannotBeMadePrivateFallsBackToLocalAppData) {
    // The child creates the fallback itself, so it needs to own the directories that lead there.
    // The test below leaves this step out to make the fallback fail as well.
    for (const fs::path& dir : {env.Home(), env.Home() / ".local", env.DataHome()}) {
        ASSERT_EQ(::chown(dir.c_str(), kUnprivilegedUid, kUnprivilegedUid), 0);
    }

    EXPECT_EQ(ResolveAsUnprivilegedUser(), Fallback().string());
    EXPECT_TRUE(fs::is_directory(Fallback()));
    // The refused level is left exactly as found, and nothing is created inside it.
    EXPECT_EQ(ModeOf(UserLevel()), 0777u);
    EXPECT_FALSE(fs::exists(Interprocess()));
}

// EPERM is what changing the mode of somebody else's directory gives, whereas creating a directory
// without write permission gives EACCES. The expected text therefore proves that the first error
// is reported and not the one from the fallback.
TEST_F(SharedDirDenialTest, WithoutAFallbackTheErrorOfSettingTheModeIsThrown) {
    // LocalAppData stays root's own, so the fallback cannot be made either.
    EXPECT_EQ(ResolveAsUnprivilegedUser(), "exception: " + std::to_string(EPERM) + ": " + std::strerror(EPERM));
    EXPECT_FALSE(fs::exists(env.DataHome() / "Corvanta"));
    EXPECT_FALSE(fs::exists(Interprocess()));
}

// A folder of the user's with files that a planted link points at.
struct UserFolder {
    explicit UserFolder(const fs::path& path_) : path(path_) {
        // Creates the folder itself along the way, so the files can be written straight after.
        fs::create_directories(path / "Documents");
        std::ofstream(path / "thesis.txt") << "chapter one";
        std::ofstream(path / "Documents" / "notes.txt") << "notes";
    }
    // getline sees the first line only, so the size is compared too: "chapter one" has 11 bytes,
    // and anything appended, even a newline, makes it longer. The text is compared first, so a
    // missing file returns false before file_size could throw. Entries added to the folder are not
    // noticed.
    bool Untouched() const {
        std::ifstream thesis(path / "thesis.txt");
        std::string text;
        std::getline(thesis, text);
        return text == "chapter one" && fs::file_size(path / "thesis.txt") == 11 &&
               fs::exists(path / "Documents" / "notes.txt");
    }
    fs::path path;
};

// A level of the chain that is a link, no directory, or writable by others is not used: the
// resolution takes the private fallback, and nothing a link points at is touched.
TEST(SharedDirLevels, LevelsThatAreNotTheUsersPrivateDirectoriesAreNotUsed) {
    struct Case {
        const char* what;
        std::function<void(const Chain&, const fs::path& folder)> plant;
    };
    // Makes the levels down to `last` and gives each one below the product level mode 0700, so
    // that the defect planted afterwards is the only reason for a refusal. For the interprocess
    // level that means this level and the user level. `last` must lie below the product level, or
    // the walk upwards would never meet its end.
    const auto privateLevels = [](const Chain& t, const fs::path& last) {
        fs::create_directories(last);
        for (fs::path level = last; level != t.ProductLevel(); level = level.parent_path()) {
            fs::permissions(level, fs::perms(0700));
        }
    };
    const std::vector<Case> cases = {
        {"user level is a link",
         [](const Chain& t, const fs::path& folder) { fs::create_directory_symlink(folder, t.UserLevel()); }},
        {"interprocess level is a link",
         [&](const Chain& t, const fs::path& folder) {
             privateLevels(t, t.UserLevel());
             fs::create_directory_symlink(folder, t.Interprocess());
         }},
        {"boot stamp level is a file",
         [&](const Chain& t, const fs::path&) {
             privateLevels(t, t.Interprocess());
             // A regular file takes the name of the last level, so no directory can be made there.
             Touch(t.Interprocess() / BootId());
         }},
        {"interprocess level writable by others",
         [&](const Chain& t, const fs::path&) {
             privateLevels(t, t.Interprocess());
             // Has to follow privateLevels, which would otherwise set the mode back to 0700.
             fs::permissions(t.Interprocess(), fs::perms(0777));
         }},
        {"user level writable by the group",
         [&](const Chain& t, const fs::path&) {
             privateLevels(t, t.UserLevel());
             fs::permissions(t.UserLevel(), fs::perms(0770));
         }},
        // Whoever may write a directory without the sticky bit may rename the levels in it.
        {"product level writable by the group without the sticky bit",
         [](const Chain& t, const fs::path&) { fs::permissions(t.ProductLevel(), fs::perms(0770)); }},
        {"product level writable by others without the sticky bit",
         [](const Chain& t, const fs::path&) { fs::permissions(t.ProductLevel(), fs::perms(0757)); }},
        {"base writable by others without the sticky bit",
         [](const Chain& t, const fs::path&) { fs::permissions(t.ProductLevel().parent_path(), fs::perms(0777)); }},
        {"product level is a link",
         [](const Chain& t, const fs::path& folder) {
             // A plain remove is enough, because the product level is still empty at this point.
             // The base in the next case contains the product level and needs remove_all.
             fs::remove(t.ProductLevel());
             fs::create_directory_symlink(folder, t.ProductLevel());
         }},
        {"base is a link",
         [](const Chain& t, const fs::path& folder) {
             fs::remove_all(t.ProductLevel().parent_path());
             fs::create_directory_symlink(folder, t.ProductLevel().parent_path());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chain t;
        // The planting functions rely on the product level being there: some put entries in it,
        // others change its mode or replace it.
        fs::create_directories(t.ProductLevel());
        const UserFolder folder(t.env.Root() / "folder");
        c.plant(t, folder.path);

        EXPECT_EQ(SharedDir(), t.Fallback().string());
        EXPECT_TRUE(folder.Untouched());
    }
}

// What another account (uid 65534) can plant below the product level, which every account may
// write, before the user first resolves the chain: its levels are refused whatever their mode.
TEST(SharedDirLevels, AnotherAccountsLevelsAreNotUsed) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to plant levels as another account (uid 65534)";
    }
    struct Case {
        const char* what;
        fs::perms mode;
        // Set for the case in which the planted interprocess level is a link. Otherwise the mode
        // decides whether anything is planted below the user level.
        bool linkInterprocess;
    };
    for (const Case& c : {Case{"its user level with a link to the user's folder", fs::perms(0777), true},
                          Case{"its whole chain open to everyone", fs::perms(01777), false},
                          Case{"its private user level", fs::perms(0700), false}}) {
        SCOPED_TRACE(c.what);
        Chain t;
        fs::permissions(t.env.Root(), fs::perms(0755));
        fs::create_directories(t.ProductLevel());
        fs::permissions(t.ProductLevel(), fs::perms(01777));
        const UserFolder folder(t.env.Root() / "folder");
        const int planted = PxIpcTest::RunAsNobody([&] {
            std::error_code ec;
            fs::create_directory(t.UserLevel(), ec);
            if (c.linkInterprocess) {
                // Resolving through this link would create the boot's directory inside the user's
                // folder.
                fs::create_directory_symlink(folder.path, t.Interprocess(), ec);
            } else if (c.mode != fs::perms(0700)) {
                // Skipped for mode 0700, where the other account makes nothing but its user level.
                // That level has the very mode the user's own would have, so only its owner can
                // give it away.
                fs::create_directories(t.Interprocess() / BootId(), ec);
                fs::permissions(t.Interprocess() / BootId(), c.mode, ec);
                fs::permissions(t.Interprocess(), c.mode, ec);
            }
            fs::permissions(t.UserLevel(), c.mode, ec);
            return ec ? 1 : 0;
        });
        ASSERT_EQ(planted, 0);

        EXPECT_EQ(SharedDir(), t.Fallback().string());
        EXPECT_TRUE(folder.Untouched());
        // Untouched does not notice new entries, so a directory created through the link is looked
        // for separately.
        EXPECT_FALSE(fs::exists(folder.path / BootId()));
    }
}

// The product level and its base when another account made them first: whoever owns a
// directory may rename the entries in it, sticky or not, so the user's levels would not stay
// where the server found them. Root's own levels, open to all but sticky, are used.
TEST(SharedDirLevels, AnotherAccountsProductLevelOrBaseIsNotUsed) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to make the product level or its base as another account (uid 65534)";
    }
    struct Case {
        const char* what;
        bool baseToo;
    };
    for (const Case& c : {Case{"its product level", false}, Case{"its base", true}}) {
        SCOPED_TRACE(c.what);
        Chain t;
        const fs::path base = t.ProductLevel().parent_path();
        fs::permissions(t.env.Root(), fs::perms(0755));
        // Lets the other account create the base here in the second case.
        fs::permissions(t.env.ProgramData(), fs::perms(01777));
        // In the first case the base belongs to root with an acceptable mode, which leaves the
        // product level's owner as the only ground for refusal.
        if (!c.baseToo) {
            fs::create_directories(base);
            fs::permissions(base, fs::perms(01777));
        }
        const int planted = PxIpcTest::RunAsNobody([&] {
            std::error_code ec;
            // Where root made the base, creating it again is no error, but setting its mode fails.
            // The calls for the product level then overwrite ec, so the result reflects that last
            // level. Stopping at the first error would break the first case.
            for (const fs::path& level : {base, t.ProductLevel()}) {
                fs::create_directory(level, ec);
                fs::permissions(level, fs::perms(01777), ec);
            }
            return ec ? 1 : 0;
        });
        ASSERT_EQ(planted, 0);

        EXPECT_EQ(SharedDir(), t.Fallback().string());
        // The refusal comes before anything is created below the foreign product level.
        EXPECT_FALSE(fs::exists(t.UserLevel()));
    }
}

TEST_F(SharedDirTest, FallbackDirectoryKeepsOnlyTheCurrentBoot) {
    const fs::path base = env.DataHome() / "Corvanta" / "Pellix Services" / "Interprocess";
    // Both an old directory and a loose file are planted, since the cleaning has to remove either
    // kind.
    fs::create_directories(base / "0ld-boot-stamp");
    Touch(base / "stray");

    EXPECT_EQ(Corvanta::Ipc::GetFallbackSharedDir(), (base / BootId()).string());
    EXPECT_TRUE(fs::is_directory(base / BootId()));
    EXPECT_FALSE(fs::exists(base / "0ld-boot-stamp"));
    EXPECT_FALSE(fs::exists(base / "stray"));
}

TEST_F(SharedDirTest, FallbackCleaningNeverFollowsALink) {
    const fs::path base = env.DataHome() / "Corvanta" / "Pellix Services" / "Interprocess";
    const UserFolder folder(env.Root() / "folder");
    // Only the parent is made, which leaves the last name free for the link.
    fs::create_directories(base.parent_path());
    fs::create_directory_symlink(folder.path, base);

    // Nothing in the folder has a leading dot or the boot's name, so cleaning through the link
    // would delete its files.
    Corvanta::Ipc::GetFallbackSharedDir();

    EXPECT_TRUE(folder.Untouched());
}

TEST_F(SharedDirTest, ProgramDataComesFromTheEnvironmentThenTheRegistryThenTheDefault) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> registryValue;
        std::string expected;
    };
    // With the slash in front this makes a path of 1025 characters, which is passed over as if the
    // variable were not set, so the value from the registry is used.
    const std::string overlong(1024, 'p');
    // The test registry is a directory tree: the key is the path and the value is a file whose
    // content is the data.
    const fs::path value = env.RegistryRoot() / "SOFTWARE" / "Microsoft" / "Windows" / "CurrentVersion" / "Explorer" /
                           "Shell Folders" / "Common AppData";
    fs::create_directories(value.parent_path());
    for (const Case& c :
         {Case{"/srv/data", "/reg/data", "/srv/data/Corvanta"}, Case{std::nullopt, "/reg/data", "/reg/data/Corvanta"},
          Case{"/" + overlong, "/reg/data", "/reg/data/Corvanta"},
          Case{std::nullopt, std::nullopt, "/var/tmp/Corvanta"}, Case{"", std::nullopt, "/var/tmp/Corvanta"}}) {
        env.Set("PROGRAMDATA", c.variable);
        // Drops the value of the previous case. Removing a file that is not there is no error, so
        // the first case passes here as well.
        fs::remove(value);
        if (c.registryValue) std::ofstream(value) << *c.registryValue;
        EXPECT_EQ(Corvanta::Ipc::GetProgramDataDir(), c.expected)
            << c.variable.value_or("(unset)") << " / " << c.registryValue.value_or("(no value)");
    }
}

TEST_F(SharedDirTest, InheritDaclGivesANullDaclFileTheDirectoryModeOnly) {
    // The descriptor is given bare names and looks for them in this directory, so the files are
    // created here.
    const fs::path dir = SharedDir();
    Touch(dir / "fresh");
    // Mode 0666 stands for the null DACL. Limited by the directory's 0700 it becomes 0600, while
    // 0640 below is already restricted and stays.
    fs::permissions(dir / "fresh", fs::perms(0666));
    Touch(dir / "kept");
    fs::permissions(dir / "kept", fs::perms(0640));
    auto logger = std::make_shared<PxIpcTest::LineRecorder>();
    Corvanta::StdUtil::SharedMemoryDescriptor descriptor("fresh", logger);

    descriptor.InheritDacl("fresh");
    descriptor.InheritDacl("kept");

    EXPECT_EQ(ModeOf(dir / "fresh"), 0600u);
    EXPECT_EQ(ModeOf(dir / "kept"), 0640u);
    EXPECT_TRUE(logger->Lines().empty());

    // A failure is only logged, with the code in hexadecimal and the system's text.
    descriptor.InheritDacl("missing");
    // Level 2 is what LineRecorder stores for LogError.
    const auto errors = logger->Texts(2);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "InheritDacl failed: 0x2: " + Corvanta::StdUtil::WideToUtf8(Corvanta::StdUtil::GetSystemErrorMessage(2)));
    // Without this, an empty system text would satisfy the comparison above on both sides.
    EXPECT_FALSE(Corvanta::StdUtil::GetSystemErrorMessage(2).empty());
}

TEST(SharedDirText, ProfileFolderNames) {
    struct Case {
        const char* profile;
        const char* name;
    };
    // The name starts after the last separator of either kind. If that separator is the first or
    // the last character, the whole text comes back: "/user" stays "/user".
    for (const Case& c : {Case{"C:\\Users\\user", "user"}, Case{"/home/user", "user"},
                          Case{"/home\\mixed/user", "user"}, Case{"user", "user"}, Case{"/home/user/", "/home/user/"},
                          Case{"/user", "/user"}, Case{"\\user", "\\user"}, Case{"", ""}}) {
        EXPECT_EQ(Corvanta::Ipc::ProfileFolderName(c.profile), c.name) << c.profile;
    }
}

TEST(SharedDirText, UpperHexAndUtcTime) {
    // The length is given because a string built from the literal alone would end at its leading
    // zero byte.
    EXPECT_EQ(Corvanta::Ipc::ToUpperHex(std::string("\x00\xAB", 2)), "00AB");
    EXPECT_EQ(Corvanta::Ipc::ToUpperHex("user"), "75736572");
    EXPECT_EQ(Corvanta::Ipc::ToUpperHex(""), "");
    EXPECT_EQ(Corvanta::Ipc::FormatUtcTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Corvanta::Ipc::FormatUtcTime(1700000000), "2023-11-14T22:13:20Z");
    // The year 2000 is divisible by 400 and so has a leap day despite being a century.
    EXPECT_EQ(Corvanta::Ipc::FormatUtcTime(951782400), "2000-02-29T00:00:00Z");
    // Years beyond four digits are printed whole; beyond the calendar's range, not at all.
    EXPECT_EQ(Corvanta::Ipc::FormatUtcTime(253402300800), "10000-01-01T00:00:00Z");
    // The last second that fits: the C library's tm counts years from 1900 in an int, and
    // 2147483647 + 1900 is 2147485547. One second more would need a larger year, hence "out of
    // range".
    EXPECT_EQ(Corvanta::Ipc::FormatUtcTime(67768036191676799), "2147485547-12-31T23:59:59Z");
    EXPECT_EQ(Corvanta::Ipc::FormatUtcTime(67768036191676800), "out of range");
    EXPECT_EQ(Corvanta::Ipc::FormatUtcTime(INT64_MAX), "out of range");
}

}  // namespace
