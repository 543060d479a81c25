/*
 * Tests the cryptor shared by the whole process: GetCryptor makes a default on first use,
 * SetCryptor puts another in its place or returns to the default on null, and SetCryptorLogger
 * chooses where their messages go. Tests that need a process without a default yet run their body
 * in a child process, which reports through its exit code. The helpers run real signing and AES
 * round trips, or write a changed copy of the shipped settings that has to be in place before the
 * first GetCryptor call. Log messages are checked by counting captured lines.
 */
#include "security/process_cryptor.h"

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PXSDKLog/logger.h"
#include "foundation/logger_wrapper.h"
#include "foundation/settings.h"
#include "support/code_signing.h"
#include "support/log_capture.h"
#include "support/rsa_test_keys.h"

namespace {

using namespace Corvanta::PellixServices;
using Corvanta::PXSDKLog::ILogger;
using Corvanta::PXSDKLog::Logger;
using Corvanta::PXSDKLog::LoggerWrapper;

// A cryptor that only has to be told apart from others.
class InertCryptor : public ICryptor {
public:
    // Every operation below fails or returns nothing, so an instance can only be recognized by its
    // pointer.
    size_t GetKeySize() override { return 0; }
    bool SignMessage(const uint8_t*, size_t, uint8_t*, size_t, size_t*) override { return false; }
    bool VerifyMessage(const uint8_t*, size_t, const uint8_t*, size_t, int32_t) override { return false; }
    bool EncryptRSA(const uint8_t*, size_t, uint8_t*, size_t, size_t*) override { return false; }
    bool DecryptRSA(const uint8_t*, size_t, uint8_t*, size_t, size_t*) override { return false; }
    bool EncryptAES(const uint8_t*, size_t, uint8_t*, size_t, size_t*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                    int32_t) override {
        return false;
    }
    bool EncryptAES(const uint8_t*, size_t, uint8_t*, size_t, size_t*, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t) override {
        return false;
    }
    bool DecryptAES(const uint8_t*, size_t, uint8_t*, size_t, size_t*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                    int32_t) override {
        return false;
    }
    bool DecryptAES(const uint8_t*, size_t, uint8_t*, size_t, size_t*, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t) override {
        return false;
    }
    bool SetAESKey(const std::string&, const std::string&, bool) override { return false; }
    bool HashMessage(const uint8_t*, size_t, char*, const size_t*) override { return false; }
    std::string GetLastErrorText() override { return {}; }
    uint32_t GetLastErrorText(char*, size_t) override { return 0; }
};

std::shared_ptr<ILogger> NamedLogger() {
    return std::make_shared<LoggerWrapper>(std::make_shared<Logger>(L"PxIPCServer"));
}

size_t CountLinesWith(const PxIpcTest::ScopedLogCapture& log, const std::string& text) {
    size_t count = 0;
    // The comparison adds 0 or 1, so a line that holds the text twice still counts once.
    for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
    return count;
}

// The AES key and IV of the key material are RSA ciphertexts that the cryptor decrypts with
// its private key when it is built.
bool EncryptAndDecrypt(ICryptor& cryptor) {
    // 17 bytes, one more than an AES block, so the round trip covers more than a single block.
    const std::string plain = "an AES round trip";
    uint8_t cipher[64];
    uint8_t back[64];
    size_t cipherLength = 0;
    size_t backLength = 0;
    // The order matters: encryption sets cipherLength, which decryption reads, and && skips
    // decryption when encryption fails.
    return cryptor.EncryptAES(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), cipher, sizeof cipher,
                              &cipherLength, 0, 0, 0, 0, 1) &&
           cryptor.DecryptAES(cipher, cipherLength, back, sizeof back, &backLength, 0, 0, 0, 0, 1) &&
           std::string(reinterpret_cast<const char*>(back), backLength) == plain;
}

bool SignAndVerify(ICryptor& cryptor) {
    const std::string data = "payload";
    // Larger than the 256 bytes a 2048-bit key produces. The length that SignMessage reports, not
    // the buffer size, goes on to VerifyMessage.
    uint8_t signature[512];
    size_t length = 0;
    return cryptor.SignMessage(reinterpret_cast<const uint8_t*>(data.data()), data.size(), signature, sizeof signature,
                               &length) &&
           cryptor.VerifyMessage(reinterpret_cast<const uint8_t*>(data.data()), data.size(), signature, length, 0);
}

// The default cryptor is process-wide state, so these run in a child process that has not
// made it yet.
class ProcessCryptorFresh : public ::testing::Test {
protected:
    // In this style the child starts the test binary anew and runs only this test, instead of
    // continuing from a fork of the parent. It therefore inherits neither a cryptor made by an
    // earlier test nor its threads. GoogleTest restores the flag after each test.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Both threads must receive the same object, and later calls must return it too. The key size of
// 256 is in bytes, for a 2048-bit key. Installing another cryptor and then null must bring back
// this very object, not a second default.
TEST_F(ProcessCryptorFresh, ThreadsRacingForTheDefaultGetOneCryptor) {
    // Expectations that fail in the child would not reach the parent, so all conditions are
    // gathered in ok and become the exit code.
    EXPECT_EXIT(
        {
            std::shared_ptr<ICryptor> first;
            std::shared_ptr<ICryptor> second;
            std::latch start(2);
            std::thread a([&] {
                // Neither thread passes the latch until both have arrived, so the two first calls
                // come as close together as the scheduler allows.
                start.arrive_and_wait();
                first = GetCryptor();
            });
            std::thread b([&] {
                start.arrive_and_wait();
                second = GetCryptor();
            });
            a.join();
            b.join();
            bool ok = first && first == second && first == GetCryptor();
            ok = ok && first->GetLastErrorText().empty() && first->GetKeySize() == 256 && SignAndVerify(*first) &&
                 EncryptAndDecrypt(*first);
            // The default is kept while another cryptor is installed, and comes back after.
            auto other = std::make_shared<InertCryptor>();
            SetCryptor(other);
            ok = ok && GetCryptor() == other;
            SetCryptor(nullptr);
            ok = ok && GetCryptor() == first;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessCryptorFresh, UnreadableKeyMaterialStillGivesACryptorThatFails) {
    // The settings path and the logger are set before GetCryptor, since that first call reads the
    // settings and reports the failure. The caller still gets a usable object whose operations
    // fail with an error text, not a null pointer.
    EXPECT_EXIT(
        {
            setenv(Corvanta::StdUtil::Settings::kPathVariable, "/nonexistent/pxipc-settings.json", 1);
            PxIpcTest::ScopedLogCapture log("info");
            SetCryptorLogger(NamedLogger());
            std::shared_ptr<ICryptor> cryptor = GetCryptor();
            const uint8_t data[1] = {1};
            const uint8_t signature[256] = {};
            bool ok = cryptor && !cryptor->VerifyMessage(data, 1, signature, sizeof signature, 0) &&
                      cryptor->GetLastErrorText() == "Public key is null";
            ok = ok && CountLinesWith(log,
                                      "Failed to read the default key material: Cannot open the "
                                      "settings file \"/nonexistent/pxipc-settings.json\"") == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The shipped settings with their cryptor section changed by `change`, in a file of the
// environment that PXIPC_SETTINGS names.
void UseChangedKeyMaterial(PxIpcTest::ScopedTestEnvironment& env, void (*change)(Json::Value& cryptor)) {
    // ASSERT_TRUE returns from the function on failure, which works only in a function returning
    // void. The environment variable is then never set, and the shipped settings stay in use.
    Json::Value root;
    std::istringstream text(PxIpcTest::ReadFileBytes(Corvanta::StdUtil::Settings::DefaultFilePath()));
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &root, &errors)) << errors;
    change(root["cryptor"]);
    const auto file = env.Root() / "changed-settings.json";
    // Written before the variable names it, so the path never points to a file that does not exist
    // yet.
    PxIpcTest::WriteFileBytes(file, Json::writeString(Json::StreamWriterBuilder(), root));
    env.Set(Corvanta::StdUtil::Settings::kPathVariable, file.string());
}

// The stored form of a key text under the table of the settings: each byte XOR the complement
// of its table entry, in base64.
std::string Scrambled(const std::string& text, const std::string& tableHex) {
    PxIpcTest::Bytes mixed;
    for (size_t i = 0; i < text.size(); ++i) {
        // Each entry takes two hex digits, and the index starts over after 62. Byte 63 uses entry
        // 1, that is digits 2 and 3.
        const auto entry = static_cast<uint8_t>(std::stoi(tableHex.substr(2 * (i % 62), 2), nullptr, 16));
        // The complement is cut back to a byte before the XOR, because ~ works on int.
        mixed.push_back(static_cast<uint8_t>(text[i]) ^ static_cast<uint8_t>(~entry));
    }
    return PxIpcTest::Base64(mixed);
}

// Key material that cannot work is reported when the default cryptor is made, before any
// signed request is refused for it: each failing step, and halves of two different pairs.
TEST_F(ProcessCryptorFresh, KeyMaterialThatDoesNotWorkIsLoggedWhenTheDefaultIsMade) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the section they are given.
        void (*change)(Json::Value& cryptor);
        // Also fixes the number of error lines: the log must hold exactly this many, each expected
        // text once.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"public key of another pair",
         [](Json::Value& cryptor) {
             // The other pair is generated on the spot and its public half stored in the proper
             // form. Each half imports without trouble, and only a trial signature checked with
             // the public key reveals the mismatch.
             const PxIpcTest::RsaTestKey other(2048);
             cryptor["publicKey"] = Scrambled(other.PublicBase64(), cryptor["scrambleTable"].asString());
         },
         {"The default cryptor's public key does not belong to its private key: BCryptVerifySignature failed: "
          "0xc000a000"}},
        {"one bit of the scramble table",
         [](Json::Value& cryptor) {
             std::string table = cryptor["scrambleTable"].asString();
             // Digit 1 is the low half of entry 0, so bytes 0, 62, 124 and so on of every text
             // scrambled with the table decode wrongly. That is why the private key, the public
             // key and the AES key all fail to import.
             table[1] = table[1] == '0' ? '1' : '0';
             cryptor["scrambleTable"] = table;
         },
         {"The default cryptor's key material did not import: Failed to import private key: ",
          "The default cryptor's key material did not import: Failed to import public key: ",
          "The default cryptor's key material did not import: Failed to import AES key: "}},
    };
    // Each case gets its own child, because a default once made would hide the changed settings of
    // the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                PxIpcTest::ScopedTestEnvironment env;
                UseChangedKeyMaterial(env, c.change);
                PxIpcTest::ScopedLogCapture log("info");
                SetCryptorLogger(NamedLogger());
                GetCryptor();
                bool ok = log.Count("[error]") == c.expected.size();
                for (const std::string& line : c.expected) ok = ok && CountLinesWith(log, line) == 1;
                if (!ok) {
                    // The captured log goes to stderr only on failure, so the lines that did not
                    // match can be seen from the parent.
                    for (const std::string& line : log.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
                }
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Runs in the test process itself and does not depend on whether a default already exists, as it
// installs its own cryptors first.
TEST(ProcessCryptor, SetCryptorLogsOnlyChanges) {
    PxIpcTest::ScopedLogCapture log("info");
    const std::string valid = "Cryptor set to valid cryptor using SetCryptor";
    const std::string null = "Cryptor set to null cryptor using SetCryptor";
    auto first = std::make_shared<InertCryptor>();
    auto second = std::make_shared<InertCryptor>();

    SetCryptorLogger(nullptr);
    SetCryptor(first);  // no logger yet: installs silently
    EXPECT_EQ(GetCryptor(), first);
    SetCryptorLogger(NamedLogger());
    SetCryptor(first);  // already installed
    // The shared beginning of both messages is counted, so neither the silent installation nor the
    // repeated one may have logged anything.
    EXPECT_EQ(CountLinesWith(log, "Cryptor set to"), 0u);

    SetCryptor(second);
    EXPECT_EQ(GetCryptor(), second);
    EXPECT_EQ(CountLinesWith(log, valid), 1u);

    SetCryptor(nullptr);
    // The second null changes nothing and must not add a line, so the count below stays at 1.
    SetCryptor(nullptr);
    EXPECT_EQ(CountLinesWith(log, null), 1u);
    // After null the default answers again and is made now if there was none, so callers do not
    // get a null pointer.
    EXPECT_NE(GetCryptor(), nullptr);
    EXPECT_NE(GetCryptor(), second);
    // The logger belongs to the whole process, so it is removed here to keep it from staying in
    // use after this test.
    SetCryptorLogger(nullptr);
}

}  // namespace
