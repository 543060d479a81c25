#pragma once

#include <cstdint>
#include <string>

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

    // Opens the file <shared dir>/<name>, or creates and initialises it. A file found in
    // another state than ready is waited for up to 300 seconds; a corrupted one fails at once.
    // Throws boost::interprocess::interprocess_exception.
    explicit NamedMutexFile(const std::string& name);
    ~NamedMutexFile();
    NamedMutexFile(const NamedMutexFile&) = delete;
    NamedMutexFile& operator=(const NamedMutexFile&) = delete;

    // One attempt to turn the lock word from 0 to 1.
    bool TryLock();
    // Turns the lock word from 1 back to 0.
    void Unlock();

    // Deletes the file of the named mutex; false when it cannot be deleted or the shared
    // directory cannot be resolved. Processes that still map the old file keep their mapping.
    static bool Remove(const std::string& name);

    // Whether this object created the file (rather than opening an existing one).
    bool Created() const { return created_; }

private:
    uint32_t* Word(std::size_t offset) const;

    void* mapping_ = nullptr;
    bool created_ = false;
};

}  // namespace Corvanta::Ipc
