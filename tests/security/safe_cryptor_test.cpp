/*
 * Checks the wrapper SafeCryptor against a fake inner cryptor that logs a short text for each call
 * it receives. The tests call the wrapper and then judge it by what reached the fake: the matching
 * slot with the same arguments, one call at a time across threads, and a lock that is free again
 * after an exception. One thread may also enter the wrapper a second time from inside a call. The
 * test and the wrapper share the fake, so a test can set its switches and read its log directly.
 */
#include "security/safe_cryptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Corvanta::PellixServices::ICryptor;
using Corvanta::PellixServices::SafeCryptor;

namespace {

// An inner cryptor that records which slot was called with which arguments, notices calls
// that overlap, and can be told to throw or to call back into the wrapper.
class RecordingCryptor : public ICryptor {
public:
    // One text per call, in order of arrival. The vector has no lock of its own, so the threaded
    // test depends on the wrapper to keep two pushes apart.
    std::vector<std::string> calls;
    // Number of calls now inside the fake. It is atomic because the count must stay right even
    // when calls do overlap.
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    bool throwNext = false;
    // Not owned. When set, GetKeySize calls back through it, and overlap is no longer recorded.
    ICryptor* reenter = nullptr;

    size_t GetKeySize() override {
        Enter e(this, "GetKeySize");
        // With the wrapper as target, this enters it again while its GetKeySize call is still
        // running, and ends in the LastError slot of this same object.
        if (reenter) return reenter->GetLastErrorText().size();
        return 256;
    }
    bool SignMessage(const uint8_t*, size_t n, uint8_t*, size_t cap, size_t*) override {
        Enter e(this, "Sign:" + std::to_string(n) + ":" + std::to_string(cap));
        return true;
    }
    bool VerifyMessage(const uint8_t* data, size_t n, const uint8_t*, size_t sigLen, int32_t order) override {
        Enter e(this, "Verify:" + std::to_string(n) + ":" + std::to_string(sigLen) + ":" + std::to_string(order));
        // Holding the call open for 20 ms gives a second thread time to arrive, so a wrapper
        // without a lock would be caught.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The result depends on the caller's own data, so a mixed-up answer shows.
        return n > 0 && data[0] == 'y';
    }
    bool EncryptRSA(const uint8_t*, size_t n, uint8_t*, size_t, size_t*) override {
        Enter e(this, "EncryptRSA:" + std::to_string(n));
        return true;
    }
    bool DecryptRSA(const uint8_t*, size_t n, uint8_t*, size_t, size_t*) override {
        Enter e(this, "DecryptRSA:" + std::to_string(n));
        return false;
    }
    bool EncryptAES(const uint8_t*, size_t n, uint8_t*, size_t, size_t*, uintptr_t, uintptr_t, uintptr_t, uintptr_t r4,
                    int32_t mode) override {
        Enter e(this, "EncryptAES6:" + std::to_string(n) + ":" + std::to_string(r4) + ":" + std::to_string(mode));
        return true;
    }
    bool EncryptAES(const uint8_t*, size_t n, uint8_t*, size_t, size_t*, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t r4) override {
        Enter e(this, "EncryptAES7:" + std::to_string(n) + ":" + std::to_string(r4));
        return true;
    }
    bool DecryptAES(const uint8_t*, size_t n, uint8_t*, size_t, size_t*, uintptr_t, uintptr_t, uintptr_t, uintptr_t r4,
                    int32_t mode) override {
        Enter e(this, "DecryptAES8:" + std::to_string(n) + ":" + std::to_string(r4) + ":" + std::to_string(mode));
        return true;
    }
    bool DecryptAES(const uint8_t*, size_t n, uint8_t*, size_t, size_t*, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t r4) override {
        Enter e(this, "DecryptAES9:" + std::to_string(n) + ":" + std::to_string(r4));
        return true;
    }
    bool SetAESKey(const std::string& key, const std::string& iv, bool enc) override {
        Enter e(this, "SetAESKey:" + key + ":" + iv + ":" + (enc ? "1" : "0"));
        return true;
    }
    bool HashMessage(const uint8_t*, size_t n, char*, const size_t* cap) override {
        Enter e(this, "Hash:" + std::to_string(n) + ":" + std::to_string(*cap));
        // Thrown while the guard is alive, so unwinding still lowers the active count. The switch
        // is not cleared here: later hash calls throw too.
        if (throwNext) throw std::runtime_error("inner failure");
        return true;
    }
    std::string GetLastErrorText() override {
        Enter e(this, "LastError");
        return "text";
    }
    uint32_t GetLastErrorText(char*, size_t size) override {
        Enter e(this, "LastErrorBuf:" + std::to_string(size));
        return 7;
    }

private:
    // Scope guard that opens each slot: it counts the call in and logs it, and its destructor
    // counts it out on return or exception.
    struct Enter {
        RecordingCryptor* self;
        Enter(RecordingCryptor* s, std::string call) : self(s) {
            // A re-entrant call on the same thread is expected; overlap is judged across
            // threads by the verify test, which never re-enters.
            if (self->active.fetch_add(1) > 0 && !self->reenter) self->overlapped = true;
            self->calls.push_back(std::move(call));
        }
        ~Enter() { self->active.fetch_sub(1); }
    };
};

}  // namespace

// The numbers differ between calls, so a swapped argument or a mix-up of the overloads with and
// without a mode changes the logged text. For example, the AES calls pass 4, 5, 6 and 7 as their
// last key word.
TEST(SafeCryptor, ForwardsEverySlotToTheSameInnerSlot) {
    auto inner = std::make_shared<RecordingCryptor>();
    SafeCryptor safe(inner);
    uint8_t in[3] = {1, 2, 3};
    uint8_t out[8] = {};
    char text[8] = {};
    size_t len = 0;
    size_t cap = 65;

    EXPECT_EQ(256u, safe.GetKeySize());
    EXPECT_TRUE(safe.SignMessage(in, 3, out, 8, &len));
    // The fake answers true only for data starting with 'y'. Here the first byte is 1, so false
    // must come back unchanged.
    EXPECT_FALSE(safe.VerifyMessage(in, 3, out, 2, 1));
    EXPECT_TRUE(safe.EncryptRSA(in, 1, out, 8, &len));
    EXPECT_FALSE(safe.DecryptRSA(in, 2, out, 8, &len));
    EXPECT_TRUE(safe.EncryptAES(in, 3, out, 8, &len, 0, 0, 0, 4, 1));
    EXPECT_TRUE(safe.EncryptAES(in, 2, out, 8, &len, 0, 0, 0, 5));
    EXPECT_TRUE(safe.DecryptAES(in, 1, out, 8, &len, 0, 0, 0, 6, 1));
    EXPECT_TRUE(safe.DecryptAES(in, 3, out, 8, &len, 0, 0, 0, 7));
    EXPECT_TRUE(safe.SetAESKey("k", "v", true));
    EXPECT_TRUE(safe.HashMessage(in, 3, text, &cap));
    EXPECT_EQ("text", safe.GetLastErrorText());
    EXPECT_EQ(7u, safe.GetLastErrorText(text, 8));

    const std::vector<std::string> expected = {
        "GetKeySize",        "Sign:3:8",        "Verify:3:2:1",      "EncryptRSA:1",    "DecryptRSA:2",
        "EncryptAES6:3:4:1", "EncryptAES7:2:5", "DecryptAES8:1:6:1", "DecryptAES9:3:7", "SetAESKey:k:v:1",
        "Hash:3:65",         "LastError",       "LastErrorBuf:8"};
    // Comparing the whole list also catches calls that are missing, doubled or out of order.
    EXPECT_EQ(expected, inner->calls);
}

TEST(SafeCryptor, ConcurrentVerificationsRunOneAfterTheOtherWithTheirOwnResults) {
    auto inner = std::make_shared<RecordingCryptor>();
    SafeCryptor safe(inner);
    const uint8_t yes[] = {'y'};
    const uint8_t no[] = {'n'};
    const uint8_t sig[] = {0};
    constexpr int kRounds = 5;
    // One vector per thread, so the test itself shares no results between the threads and reads
    // them only after both joins.
    std::vector<int> yesResults, noResults;

    std::thread a([&] {
        for (int i = 0; i < kRounds; ++i) yesResults.push_back(safe.VerifyMessage(yes, 1, sig, 1, 0));
    });
    std::thread b([&] {
        for (int i = 0; i < kRounds; ++i) noResults.push_back(safe.VerifyMessage(no, 1, sig, 1, 0));
    });
    a.join();
    b.join();

    // Ten calls of at least 20 ms each must have run singly, and each thread must have got the
    // answer for its own data.
    EXPECT_FALSE(inner->overlapped);
    EXPECT_EQ(std::vector<int>(kRounds, 1), yesResults);
    EXPECT_EQ(std::vector<int>(kRounds, 0), noResults);
}

TEST(SafeCryptor, InnerExceptionPassesAndReleasesTheLock) {
    auto inner = std::make_shared<RecordingCryptor>();
    SafeCryptor safe(inner);
    size_t cap = 64;
    char out[64];
    inner->throwNext = true;
    EXPECT_THROW(safe.HashMessage(nullptr, 0, out, &cap), std::runtime_error);

    // Another thread can take the lock again: a leaked lock would hang this join forever,
    // so the thread reports through a flag and the test checks it after a bounded wait.
    std::atomic<bool> done{false};
    std::thread other([&] {
        safe.GetKeySize();
        done = true;
    });
    // Waits at most 200 times 10 ms, about two seconds, and stops as soon as the flag is set.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done) << "lock stayed held after the exception";
    other.join();
}

TEST(SafeCryptor, CallFromInsideAnotherOnTheSameThreadDoesNotDeadlock) {
    auto inner = std::make_shared<RecordingCryptor>();
    auto safe = std::make_shared<SafeCryptor>(inner);
    // A raw pointer is enough, and avoids a cycle in which wrapper and fake would keep each other
    // alive.
    inner->reenter = safe.get();
    EXPECT_EQ(4u, safe->GetKeySize());  // length of "text", fetched through the wrapper
}
