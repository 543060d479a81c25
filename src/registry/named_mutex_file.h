#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "platform/file_descriptor.h"

namespace Corvanta::Ipc {

// An inter-process mutex kept in a 12-byte file of the shared IPC directory, laid out as
// products expect it: a 32-bit initialisation word (0 not initialised, 1 being initialised,
// 2 ready, 3 corrupted), four unused bytes and a 32-bit lock word (0 free, 1 held). The words
// live in a MAP_SHARED mapping and change only by compare-and-swap, so every process that maps
// the file sees the same lock. The mutex is not re-entrant and knows no owner: a holder that
// dies leaves the lock word at 1 until the file is removed.
class NamedMutexFile {
public:
    static constexpr std::size_t kFileSize = 12;
    static constexpr uint32_t kUninitialised = 0;
    static constexpr uint32_t kInitialising = 1;
    static constexpr uint32_t kReady = 2;
    static constexpr uint32_t kCorrupted = 3;

    // Opens the file <directory>/<name>, or creates and initialises it. A file that is not
    // ready within a short grace (never initialised: its creator died first), that is too
    // short to hold the lock word, or that is corrupted, counts as abandoned and a fresh file
    // takes its place; the creator readies its file under the file's flock, and one ready by
    // the time the opener holds that flock stays. The blocks of a new file are reserved before
    // it is mapped, so that a full file system fails the open (ENOSPC) instead of faulting a
    // store. Throws boost::interprocess::interprocess_exception, also when no file is had
    // within a few seconds.
    NamedMutexFile(const std::string& directory, const std::string& name);
    ~NamedMutexFile();
    NamedMutexFile(const NamedMutexFile&) = delete;
    NamedMutexFile& operator=(const NamedMutexFile&) = delete;

    // One attempt to turn the lock word from 0 to 1.
    bool TryLock();
    // Turns the lock word from 1 back to 0.
    void Unlock();

    // Deletes the name of the file this object maps, but only while the name still points at
    // it: a file that already took its place belongs to other processes. True when the name no
    // longer names this file (removed now, or replaced or removed before).
    bool RemoveFile() const;

    // Whether the name still points at the file this object maps: another process that gave
    // up on it may have put a fresh file in its place, and only that file's lock counts.
    bool StillNamed() const;

    // The mode the file had when it was found open to group or others and made private to the
    // user; 0 when it was private already.
    mode_t LoosenedMode() const { return loosenedMode_; }

private:
    uint32_t* Word(std::size_t offset) const;
    void Map();
    void Unmap();
    // Waits the grace for the open file to become ready; false when it did not.
    bool WaitUntilReady();
    // Whether the open file says it is ready but is too short to hold the lock word.
    bool IsReadyButShort() const;
    // RemoveFile, which with `keepReady` leaves a file that is ready by now and returns true
    // (its creator readies it under the same flock).
    bool Remove(bool keepReady) const;

    std::string path_;
    // Kept open for the flock that serialises the removals of this file and its readying.
    Platform::FileDescriptor file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    void* mapping_ = nullptr;
    bool created_ = false;
    mode_t loosenedMode_ = 0;
};

}  // namespace Corvanta::Ipc
