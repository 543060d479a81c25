#include "registry/shared_memory_reader.h"

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "registry/line_recorder.h"
#include "registry/shared_dir.h"
#include "support/child_process.h"
#include "support/test_environment.h"

namespace {

// The clocks that this thread reads, while a test records them.
thread_local std::vector<clockid_t>* recordedClocks = nullptr;

// While set, this thread's next ftruncate stops the process first: a lock file's creator stops
// there after it made the file and before it readied it.
thread_local bool stopAtNextTruncate = false;
// While set, runs once at this thread's next flock, before it.
thread_local std::function<void()> atNextFlock;

}  // namespace

// The clock reads of the C library, recorded on the way through: whether the lock's deadline
// follows the wall clock (which an administrator or NTP may step) cannot be seen otherwise
// without setting the machine's clock.
// Exported, past the hidden default, so that the standard library's own reads come here too.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
    using Real = int (*)(clockid_t, struct timespec*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (recordedClocks != nullptr) recordedClocks->push_back(clock);
    return real(clock, time);
}

extern "C" __attribute__((visibility("default"))) int gettimeofday(struct timeval* __restrict time,
                                                                   void* __restrict zone) noexcept {
    using Real = int (*)(struct timeval*, void*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
    if (recordedClocks != nullptr) recordedClocks->push_back(CLOCK_REALTIME);
    return real(time, zone);
}

extern "C" __attribute__((visibility("default"))) int ftruncate(int fd, off_t length) noexcept {
    using Real = int (*)(int, off_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ftruncate"));
    if (std::exchange(stopAtNextTruncate, false)) ::raise(SIGSTOP);
    return real(fd, length);
}

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) noexcept {
    using Real = int (*)(int, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "flock"));
    if (auto action = std::exchange(atNextFlock, nullptr)) action();
    return real(fd, operation);
}

namespace {

namespace fs = std::filesystem;
using Corvanta::StdUtil::OpenMode;
using Corvanta::StdUtil::SharedMemoryDescriptor;
using Corvanta::StdUtil::SharedMemoryItem;

constexpr const char* kSegment = "TestSegment";
constexpr std::size_t kRecordSize = 544;

struct Record {
    char bytes[kRecordSize];
};
using Reader = Corvanta::StdUtil::SharedMemoryReader<Record>;
using Writer = Corvanta::StdUtil::SharedMemoryWriter<Record>;

SharedMemoryItem MakeItem(std::size_t size, char fill) {
    char* bytes = new char[size];
    std::memset(bytes, fill, size);
    return SharedMemoryItem(bytes, static_cast<uint32_t>(size));
}

std::string FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t U32At(const std::string& bytes, std::size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

ino_t InodeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A lock file as products lay it out: initialisation word, four unused bytes, lock word.
std::string LockFileBytes(uint32_t init, uint32_t lock) {
    std::string bytes(12, '\0');
    std::memcpy(bytes.data(), &init, 4);
    std::memcpy(bytes.data() + 8, &lock, 4);
    return bytes;
}

// Writes a segment file by hand: header with `count`, then items of the given sizes (each
// filled with its index + 1), cut or padded with zeros to `fileSize`.
void WriteSegmentFile(const fs::path& path, int32_t count, const std::vector<uint32_t>& sizes, std::size_t fileSize) {
    std::string bytes(8, '\0');
    const uint32_t version = 1;
    std::memcpy(bytes.data(), &version, 4);
    std::memcpy(bytes.data() + 4, &count, 4);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        bytes.append(reinterpret_cast<const char*>(&sizes[i]), 4);
        // A declared size may exceed the file on purpose; the bytes stop at the file's end.
        bytes.append(std::min<std::size_t>(sizes[i], fileSize), static_cast<char>(i + 1));
    }
    bytes.resize(std::max(bytes.size(), fileSize), '\0');
    bytes.resize(fileSize);
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, fs::perms(0600));
}

class SharedMemoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir;
        Corvanta::Ipc::get_shared_dir(dir);
        sharedDir = dir;
    }
    fs::path SegmentPath() const { return sharedDir / kSegment; }
    fs::path LockPath() const { return sharedDir / (std::string(kSegment) + ".lock"); }

    std::vector<SharedMemoryItem> ReadAll(OpenMode mode) {
        Reader reader(descriptor, mode);
        std::vector<SharedMemoryItem> items;
        reader.ReadAll(items);
        return items;
    }

    PxIpcTest::ScopedTestEnvironment env;
    fs::path sharedDir;
    std::shared_ptr<PxIpcTest::LineRecorder> logger = std::make_shared<PxIpcTest::LineRecorder>();
    SharedMemoryDescriptor descriptor{kSegment, logger};
};

TEST_F(SharedMemoryStoreTest, WritesTheSegmentLayoutByteForByte) {
    EXPECT_TRUE(ReadAll(Corvanta::StdUtil::OpenReadWrite).empty());
    {
        Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        EXPECT_EQ(writer.Write({MakeItem(kRecordSize, 'a'), MakeItem(kRecordSize, 'b')}), 2);
    }

    const std::string bytes = FileBytes(SegmentPath());
    ASSERT_EQ(bytes.size(), 131072u);
    EXPECT_EQ(U32At(bytes, 0), 1u);
    EXPECT_EQ(U32At(bytes, 4), 2u);
    EXPECT_EQ(U32At(bytes, 8), kRecordSize);
    EXPECT_EQ(bytes.substr(12, kRecordSize), std::string(kRecordSize, 'a'));
    EXPECT_EQ(U32At(bytes, 12 + kRecordSize), kRecordSize);
    EXPECT_EQ(bytes.substr(16 + kRecordSize, kRecordSize), std::string(kRecordSize, 'b'));
    EXPECT_EQ(bytes.substr(8 + 2 * (4 + kRecordSize), 16), std::string(16, '\0'));
    // Both named objects inherit the private directory's mode instead of keeping 0666.
    EXPECT_EQ(ModeOf(SegmentPath()), 0600u);
    EXPECT_EQ(ModeOf(LockPath()), 0600u);

    // The lock file: ready, four unused bytes, lock word free again after the writer closed.
    const std::string lock = FileBytes(LockPath());
    ASSERT_EQ(lock.size(), 12u);
    EXPECT_EQ(U32At(lock, 0), 2u);
    EXPECT_EQ(U32At(lock, 8), 0u);

    const auto items = ReadAll(Corvanta::StdUtil::OpenReadOnly);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::string(items[1].data, items[1].size), std::string(kRecordSize, 'b'));
    EXPECT_TRUE(logger->Lines().empty());
}

TEST_F(SharedMemoryStoreTest, SmallSegmentGrowsOnlyWhenOpenedForCreation) {
    WriteSegmentFile(SegmentPath(), 1, {kRecordSize}, 4096);

    auto items = ReadAll(Corvanta::StdUtil::OpenReadWriteExisting);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(fs::file_size(SegmentPath()), 4096u);
    EXPECT_TRUE(logger->Lines().empty());

    items = ReadAll(Corvanta::StdUtil::OpenReadWrite);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data[0], 1);
    EXPECT_EQ(fs::file_size(SegmentPath()), 131072u);
    EXPECT_EQ(logger->Texts(8),
              std::vector<std::string>{"Size of existing shared memory TestSegment (4096 bytes) is less than "
                                       "required size (131072 bytes). Increasing the size to 131072 bytes."});
}

TEST_F(SharedMemoryStoreTest, MissingSegmentIsNeitherCreatedNorLoggedByReadOnlyOpens) {
    Reader reader(descriptor, Corvanta::StdUtil::OpenReadOnly);
    std::vector<SharedMemoryItem> items{MakeItem(4, 'x')};
    EXPECT_EQ(reader.ReadAll(items), 0);
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_FALSE(fs::exists(SegmentPath()));
    EXPECT_TRUE(logger->Lines().empty());

    // Opening an existing segment only says so on the standard output.
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ReadAll(Corvanta::StdUtil::OpenReadWriteExisting).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to open shared memory with permission:-1073741824\n");
    EXPECT_FALSE(fs::exists(SegmentPath()));
}

TEST_F(SharedMemoryStoreTest, WriteStopsAtTheFirstItemThatDoesNotFit) {
    std::vector<SharedMemoryItem> items;
    for (int i = 0; i < 300; ++i) items.push_back(MakeItem(kRecordSize, static_cast<char>(i)));
    {
        Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        EXPECT_EQ(writer.Write(items), 239);
    }

    EXPECT_EQ(U32At(FileBytes(SegmentPath()), 4), 239u);
    EXPECT_EQ(ReadAll(Corvanta::StdUtil::OpenReadOnly).size(), 239u);
    EXPECT_EQ(logger->Texts(2),
              std::vector<std::string>{"Failed to write to shared memory TestSegment. Data size (164408 bytes) "
                                       "exceeds shared memory size (131072 bytes). Only 239 of 300 items "
                                       "written to shared memory."});
}

TEST_F(SharedMemoryStoreTest, ReadsOnlyWholeItemsAndPadsShortOnes) {
    struct Case {
        const char* what;
        int32_t count;
        std::vector<uint32_t> sizes;
        std::size_t fileSize;
        std::vector<uint32_t> readSizes;
    };
    const std::vector<Case> cases = {
        {"second item runs past the end", 5, {100, 4000}, 2000, {kRecordSize}},
        {"short and long items", 2, {100, 600}, 4096, {kRecordSize, 600}},
        {"negative count", -1, {100}, 4096, {}},
        {"item size negative", 1, {0xFFFFFFFFu}, 4096, {}},
        {"header only", 3, {}, 8, {}},
        {"empty file", 0, {}, 0, {}},
    };
    for (const Case& c : cases) {
        WriteSegmentFile(SegmentPath(), c.count, c.sizes, c.fileSize);
        const auto items = ReadAll(Corvanta::StdUtil::OpenReadOnly);
        std::vector<uint32_t> sizes;
        for (const auto& item : items) sizes.push_back(item.size);
        EXPECT_EQ(sizes, c.readSizes) << c.what;
        if (!items.empty() && c.sizes[0] == 100) {
            EXPECT_EQ(std::string(items[0].data, 100), std::string(100, '\x01')) << c.what;
            EXPECT_EQ(std::string(items[0].data + 100, kRecordSize - 100), std::string(kRecordSize - 100, '\0'))
                << c.what;
        }
    }
    EXPECT_TRUE(logger->Lines().empty());
}

TEST_F(SharedMemoryStoreTest, ItemCopiesShareTheirBytes) {
    SharedMemoryItem original = MakeItem(8, 'q');
    SharedMemoryItem copy = original;
    EXPECT_EQ(copy.data, original.data);
    EXPECT_EQ(original.refCount->useCount.load(), 2u);
    original = SharedMemoryItem();
    EXPECT_EQ(copy.refCount->useCount.load(), 1u);
    EXPECT_EQ(std::string(copy.data, copy.size), "qqqqqqqq");
}

TEST_F(SharedMemoryStoreTest, LockHeldThroughAnotherMappingIsNotTaken) {
    SharedMemoryDescriptor other(kSegment, nullptr);
    ASSERT_TRUE(descriptor.Lock());
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    EXPECT_FALSE(other.TimedLock(soon));
    descriptor.Unlock();
    EXPECT_TRUE(other.TimedLock(std::chrono::steady_clock::now()));
    other.Unlock();
}

// A step of the wall clock must neither end a healthy wait early nor stretch it: the deadline of
// the wait, and each look at it, follow the steady clock.
TEST_F(SharedMemoryStoreTest, LockWaitFollowsTheSteadyClock) {
    SharedMemoryDescriptor other(kSegment, nullptr);
    ASSERT_TRUE(other.Lock());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        other.Unlock();
    });
    std::vector<clockid_t> clocks;
    recordedClocks = &clocks;
    const bool locked = descriptor.Lock();
    recordedClocks = nullptr;
    releaser.join();
    EXPECT_TRUE(locked);
    descriptor.Unlock();
    ASSERT_GT(clocks.size(), 1u);
    for (const clockid_t clock : clocks) EXPECT_EQ(clock, CLOCK_MONOTONIC);
}

// Another process put a fresh lock file in place of the one this descriptor maps (it recovered
// from this process while it was stopped, or removed a file whose creator was slow to ready it)
// and holds that lock now: the old, unlinked file must not give this process the lock as well.
TEST_F(SharedMemoryStoreTest, LockIsTakenOnTheFileThatNowStandsAtTheName) {
    ASSERT_TRUE(descriptor.Lock());
    descriptor.Unlock();
    const ino_t mapped = InodeOf(LockPath());
    fs::remove(LockPath());
    SharedMemoryDescriptor replacer(kSegment, nullptr);
    ASSERT_TRUE(replacer.Lock());
    ASSERT_NE(InodeOf(LockPath()), mapped);

    EXPECT_FALSE(descriptor.TimedLock(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    EXPECT_EQ(U32At(FileBytes(LockPath()), 8), 1u);
    replacer.Unlock();
    ASSERT_TRUE(descriptor.Lock());
    EXPECT_EQ(U32At(FileBytes(LockPath()), 8), 1u);
    descriptor.Unlock();
    EXPECT_EQ(U32At(FileBytes(LockPath()), 8), 0u);
}

// Whatever stands at the name of the segment or of its lock other than a regular file of the
// user's own without group or other bits is not used: the write fails with a logged line, and
// neither the object nor what a link points at changes.
void ExpectRefused(const fs::path& victim, const fs::path& planted,
                   const std::function<void(const fs::path& victim)>& plant) {
    const std::string victimBytes = LockFileBytes(2, 0) + "the user's own file";
    std::ofstream(victim, std::ios::binary) << victimBytes;
    plant(victim);
    struct stat before {};
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

    auto logger = std::make_shared<PxIpcTest::LineRecorder>();
    SharedMemoryDescriptor descriptor(kSegment, logger);
    ::testing::internal::CaptureStdout();
    {
        Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        EXPECT_EQ(writer.Write({MakeItem(kRecordSize, 'a')}), 0);
        EXPECT_FALSE(writer.IsOpen());
    }
    ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(FileBytes(victim) == victimBytes) << FileBytes(victim).size() << " bytes";
    struct stat after {};
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(logger->Texts(2).empty());
    fs::remove(planted);
    fs::remove(victim);
}

TEST_F(SharedMemoryStoreTest, NamedObjectsThatAreNotTheUsersPrivateFilesAreNotUsed) {
    const auto link = [](const fs::path& at) {
        return [at](const fs::path& victim) { fs::create_symlink(victim, at); };
    };
    struct Case {
        const char* what;
        fs::path at;
        std::function<void(const fs::path&)> plant;
    };
    for (const Case& c : {Case{"segment is a link", SegmentPath(), link(SegmentPath())},
                          Case{"lock is a link", LockPath(), link(LockPath())}}) {
        SCOPED_TRACE(c.what);
        fs::remove(SegmentPath());
        fs::remove(LockPath());
        ExpectRefused(env.Root() / "victim", c.at, c.plant);
    }
}

// Releases before the files were made private left them open to group or others in the same
// per-boot directory: the user's own files are made private, with a warning, and used.
TEST_F(SharedMemoryStoreTest, NamedObjectsOfTheUsersOwnOpenToOthersAreMadePrivateAndUsed) {
    struct Case {
        const char* what;
        fs::path at;
        std::string bytes;
        mode_t mode;
    };
    for (const Case& c : {Case{"segment open to others", SegmentPath(), std::string(131072, '\0'), 0666},
                          Case{"lock open to others", LockPath(), LockFileBytes(2, 0), 0666},
                          Case{"lock readable by the group", LockPath(), LockFileBytes(2, 0), 0640}}) {
        SCOPED_TRACE(c.what);
        fs::remove(SegmentPath());
        fs::remove(LockPath());
        std::ofstream(c.at, std::ios::binary) << c.bytes;
        fs::permissions(c.at, fs::perms(c.mode));
        const ino_t planted = InodeOf(c.at);
        auto recorder = std::make_shared<PxIpcTest::LineRecorder>();
        SharedMemoryDescriptor fresh(kSegment, recorder);
        {
            Writer writer(fresh, Corvanta::StdUtil::OpenReadWrite);
            EXPECT_EQ(writer.Write({MakeItem(kRecordSize, 'a')}), 1);
        }
        EXPECT_EQ(InodeOf(c.at), planted);
        EXPECT_EQ(ModeOf(SegmentPath()), 0600u);
        EXPECT_EQ(ModeOf(LockPath()), 0600u);
        const auto warnings = recorder->Texts(4);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.at.string()), std::string::npos) << warnings[0];
        EXPECT_TRUE(recorder->Texts(2).empty());
    }
}

TEST_F(SharedMemoryStoreTest, NamedObjectsOfAnotherAccountAreNotUsed) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to give a file to another account (uid 65534)";
    }
    for (const fs::path& at : {SegmentPath(), LockPath()}) {
        SCOPED_TRACE(at.filename().string());
        fs::remove(SegmentPath());
        fs::remove(LockPath());
        ExpectRefused(env.Root() / "victim", at, [&](const fs::path&) {
            std::ofstream(at, std::ios::binary) << LockFileBytes(2, 0) << std::string(131072, '\0');
            fs::permissions(at, fs::perms(0600));
            ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        });
    }
}

// The files are made private to the user from the start, whatever the directory's mode.
TEST_F(SharedMemoryStoreTest, NewNamedObjectsAreThePrivateFilesOfTheUser) {
    fs::permissions(sharedDir, fs::perms(0755));
    {
        Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        EXPECT_EQ(writer.Write({MakeItem(kRecordSize, 'a')}), 1);
    }
    EXPECT_EQ(ModeOf(SegmentPath()), 0600u);
    EXPECT_EQ(ModeOf(LockPath()), 0600u);
}

// A creator killed before its lock file was sized or initialised leaves a file that never
// becomes ready: after a short grace it counts as abandoned and a fresh one takes its place, as
// does at once a file whose initialisation failed (corrupted) or one too short to hold the lock
// word whatever its first word says.
TEST_F(SharedMemoryStoreTest, LockFileNeverInitialisedIsRecreated) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    for (const Case& c : {Case{"empty", ""}, Case{"too short", std::string(4, '\2')},
                          Case{"too short but ready", LockFileBytes(2, 0).substr(0, 4)},
                          Case{"one byte short but ready", LockFileBytes(2, 0).substr(0, 11)},
                          Case{"not initialised", LockFileBytes(0, 1)}, Case{"being initialised", LockFileBytes(1, 1)},
                          Case{"corrupted", LockFileBytes(3, 1)}}) {
        SCOPED_TRACE(c.what);
        std::ofstream(LockPath(), std::ios::binary) << c.bytes;
        fs::permissions(LockPath(), fs::perms(0600));
        const ino_t planted = InodeOf(LockPath());
        SharedMemoryDescriptor fresh(kSegment, logger);

        ASSERT_TRUE(fresh.TimedLock(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        EXPECT_NE(InodeOf(LockPath()), planted);
        EXPECT_EQ(FileBytes(LockPath()), LockFileBytes(2, 1));
        EXPECT_EQ(ModeOf(LockPath()), 0600u);
        fresh.Unlock();
        fs::remove(LockPath());
    }
    EXPECT_TRUE(logger->Lines().empty());
}

// A creator that stalls between making its lock file and readying it, past another opener's
// grace, may ready it and take its lock just as that opener goes to remove it: the opener must
// keep the file and find its lock taken, or both would hold one (the creator on the file the
// opener unlinked).
TEST_F(SharedMemoryStoreTest, LockFileReadiedAsAnOpenerGivesUpOnItIsKept) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    PxIpcTest::ChildProcess creator = PxIpcTest::ChildProcess::Fork([&] {
        stopAtNextTruncate = true;
        SharedMemoryDescriptor own(kSegment, nullptr);
        const char locked = own.TimedLock(std::chrono::steady_clock::now() + std::chrono::seconds(30)) ? 'y' : 'n';
        (void)!::write(report[1], &locked, 1);
        ::pause();
        return 0;
    });
    ::close(report[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(creator.Pid(), &status, WUNTRACED), creator.Pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    const ino_t created = InodeOf(LockPath());

    // The opener's grace has passed and it takes the lock around its removal: the creator goes on
    // until it holds the mutex.
    char creatorLocked = 0;
    atNextFlock = [&] {
        ::kill(creator.Pid(), SIGCONT);
        (void)!::read(report[0], &creatorLocked, 1);
    };
    EXPECT_FALSE(descriptor.TimedLock(std::chrono::steady_clock::now()));
    atNextFlock = nullptr;
    ::close(report[0]);
    EXPECT_EQ(creatorLocked, 'y');
    EXPECT_EQ(InodeOf(LockPath()), created);
}

// A process keeps its lock file open for its life. When the shared directory moves while it
// runs (a level stops passing its checks), its segment must move with the lock of the new
// directory: else it writes the new directory's segment holding the old one's lock, beside a
// newcomer that holds the new one.
TEST_F(SharedMemoryStoreTest, SegmentIsWrittenUnderTheLockOfItsOwnDirectory) {
    {
        Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        ASSERT_EQ(writer.Write({MakeItem(kRecordSize, 'a')}), 1);
    }
    fs::permissions(sharedDir.parent_path().parent_path(), fs::perms(0770));
    std::string moved;
    Corvanta::Ipc::get_shared_dir(moved);
    ASSERT_NE(fs::path(moved), sharedDir);

    Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
    ASSERT_TRUE(writer.Open());
    SharedMemoryDescriptor newcomer(kSegment, nullptr);
    EXPECT_FALSE(newcomer.TimedLock(std::chrono::steady_clock::now()))
        << "the segment of " << moved << " is open while its lock is free";
}

// A writer held up between its read and its write (stopped, in a debugger) past the lock's grace
// finds that another process removed the lock as stuck and wrote under a fresh one: its view is
// stale, and writing it would wipe what the other wrote.
TEST_F(SharedMemoryStoreTest, WriterWhoseLockWasTakenAwayWritesNothing) {
    {
        Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        ASSERT_EQ(writer.Write({MakeItem(kRecordSize, 'a')}), 1);
    }
    Writer stale(descriptor, Corvanta::StdUtil::OpenReadWrite);
    std::vector<SharedMemoryItem> view;
    ASSERT_EQ(stale.ReadAll(view), 1);

    fs::remove(LockPath());
    SharedMemoryDescriptor other(kSegment, nullptr);
    {
        Writer writer(other, Corvanta::StdUtil::OpenReadWrite);
        ASSERT_EQ(writer.Write({MakeItem(kRecordSize, 'a'), MakeItem(kRecordSize, 'b')}), 2);
    }

    view.push_back(MakeItem(kRecordSize, 'c'));
    EXPECT_EQ(stale.Write(view), 0);
    stale.Close();
    EXPECT_EQ(ReadAll(Corvanta::StdUtil::OpenReadOnly).size(), 2u);
    EXPECT_EQ(logger->Texts(2).size(), 1u);
}

// The segment and the lock file are sized with ftruncate: on a full file system their pages
// have no blocks, and the first store into one would raise SIGBUS. No space is a failed open
// with its reason, and the same descriptor writes once space is freed.
TEST(SharedMemoryFullFileSystem, NoSpaceFailsTheOpenWithENOSPCUntilSpaceIsFreed) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    PxIpcTest::ScopedTestEnvironment env;
    fs::create_directories(env.ProgramData());
    if (::mount("tmpfs", env.ProgramData().c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    const fs::path filler = env.ProgramData() / "filler";
    const auto fill = [&] {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    };
    // In a child, so that a fault there leaves this process to unmount.
    PxIpcTest::ChildProcess child = PxIpcTest::ChildProcess::Fork([&] {
        std::string dir;
        Corvanta::Ipc::get_shared_dir(dir);
        auto recorder = std::make_shared<PxIpcTest::LineRecorder>();
        const auto noSpaceLogged = [&] {
            for (const std::string& line : recorder->Texts(2)) {
                if (line.find("ENOSPC") != std::string::npos) return true;
            }
            return false;
        };
        // No lock file can be had: none is left behind for others to wait out.
        fill();
        SharedMemoryDescriptor descriptor(kSegment, recorder);
        {
            Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
            if (writer.Write({MakeItem(kRecordSize, 'a')}) != 0) return 1;
        }
        if (!noSpaceLogged()) return 2;
        if (fs::exists(fs::path(dir) / (std::string(kSegment) + ".lock"))) return 3;
        // The lock file is there, the segment cannot be had.
        fs::remove(filler);
        if (!descriptor.TimedLock(std::chrono::steady_clock::now() + std::chrono::seconds(5))) return 4;
        descriptor.Unlock();
        recorder->Clear();
        fill();
        {
            Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
            if (writer.Write({MakeItem(kRecordSize, 'a')}) != 0) return 5;
        }
        if (!noSpaceLogged()) return 6;
        fs::remove(filler);
        Writer writer(descriptor, Corvanta::StdUtil::OpenReadWrite);
        return writer.Write({MakeItem(kRecordSize, 'a')}) == 1 ? 0 : 7;
    });
    const int status = child.Reap();
    ::umount2(env.ProgramData().c_str(), MNT_DETACH);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A process that dies holding the lock leaves the lock word at 1; the next process waits
// 10 seconds, removes the file and takes the lock on a fresh one.
TEST(SharedMemoryLockSlow, LockAbandonedByADeadProcessIsRemovedAndRetaken) {
    PxIpcTest::ScopedTestEnvironment env;
    std::string dir;
    Corvanta::Ipc::get_shared_dir(dir);
    const fs::path lockPath = fs::path(dir) / "TestSegment.lock";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SharedMemoryDescriptor holder(kSegment, nullptr);
        ::_exit(holder.Lock() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(U32At(FileBytes(lockPath), 8), 1u);

    SharedMemoryDescriptor descriptor(kSegment, nullptr);
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const bool locked = descriptor.Lock();
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(locked);
    // The lock is taken from a dead holder only once its whole wait has passed.
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_EQ(out,
              "Failed to lock inter-process mutex TestSegment.lock in 10 secs. Removing the mutex to unlock it.\n"
              "Removed inter-process mutex. Trying to lock again.\n"
              "Locked inter-process mutex successfully\n");
    EXPECT_EQ(U32At(FileBytes(lockPath), 8), 1u);
    descriptor.Unlock();
    EXPECT_EQ(U32At(FileBytes(lockPath), 8), 0u);
}

// Two processes waited on a lock whose holder died; the first to give up put a fresh file in
// its place and holds that lock now. The second, still mapping the old file, must leave the new
// one alone: it takes that file's lock instead, once its holder lets go.
TEST(SharedMemoryLockSlow, RecoveryLeavesTheFileThatAlreadyReplacedTheStuckOne) {
    PxIpcTest::ScopedTestEnvironment env;
    std::string dir;
    Corvanta::Ipc::get_shared_dir(dir);
    const fs::path lockPath = fs::path(dir) / "TestSegment.lock";
    std::ofstream(lockPath, std::ios::binary) << LockFileBytes(2, 1);
    fs::permissions(lockPath, fs::perms(0600));
    const auto now = [] { return std::chrono::steady_clock::now(); };

    SharedMemoryDescriptor late(kSegment, nullptr);
    ASSERT_FALSE(late.TimedLock(now()));
    fs::remove(lockPath);
    SharedMemoryDescriptor first(kSegment, nullptr);
    ASSERT_TRUE(first.TimedLock(now()));
    const ino_t replacement = InodeOf(lockPath);

    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(late.Lock());
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out,
              "Failed to lock inter-process mutex TestSegment.lock in 10 secs. Removing the mutex to unlock it.\n"
              "Removed inter-process mutex. Trying to lock again.\n"
              "Failed second time to lock inter-process mutex in 10 secs\n");
    EXPECT_EQ(InodeOf(lockPath), replacement);
    EXPECT_EQ(U32At(FileBytes(lockPath), 8), 1u);
    first.Unlock();
    EXPECT_TRUE(late.TimedLock(now()));
    EXPECT_EQ(U32At(FileBytes(lockPath), 8), 1u);
    late.Unlock();
}

}  // namespace
