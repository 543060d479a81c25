// Signatures exchanged with the openssl command-line tool, a peer that is not our code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "security/win_cryptor.h"
#include "support/rsa_test_keys.h"
#include "support/test_environment.h"

using PxIpcTest::Base64;
using PxIpcTest::Bytes;
using PxIpcTest::RandomBytes;
using PxIpcTest::SharedRsaKey2048;
using PxIpcTest::ToBytes;

namespace {

// Gives each test a directory with both halves of the shared RSA key as PEM and the message as
// files. The cryptor holds the same key, so either side can check what the other signed.
class WinCryptorInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp here and the test body does not run, so a machine without the tool
        // reports a skip and not a failure.
        if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl tool not installed";
        dir = env.Root() / "interop";
        std::filesystem::create_directories(dir);
        Write("public.pem", ToBytes(SharedRsaKey2048().PublicInfoPem()));
        Write("private.pem", ToBytes(SharedRsaKey2048().PrivatePem()));
        Write("data.bin", data);
    }

    void Write(const std::string& name, const Bytes& bytes) {
        // Binary mode keeps the bytes as they are, and the stream closes on return, so the file is
        // complete before a command reads it.
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes Read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string Hex(const Bytes& bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text;
        // High half first: 0xAF becomes "af", the form the tool takes for -K and -iv.
        for (uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 0xF]};
        return text;
    }
    // Returns the shell's status, where 0 is success. The cd affects only the child shell, and the
    // tool's output lands in openssl.out in the same directory, overwritten by each command.
    int Openssl(const std::string& arguments) {
        const std::string command = "cd '" + dir.string() + "' && openssl " + arguments + " >openssl.out 2>&1";
        return std::system(command.c_str());
    }

    PxIpcTest::ScopedTestEnvironment env;
    std::filesystem::path dir;
    const Bytes data = ToBytes("{\"Body\":{},\"MessageId\":\"Handshake\",\"SessionId\":\"\"}");
    WinCryptor cryptor{SharedRsaKey2048().PrivateBase64(), SharedRsaKey2048().PublicBase64(), "", "", 2048, false};
};

}  // namespace

// SignMessage writes the signature with its bytes in the opposite order to PKCS #1, so openssl
// accepts it only after a reversal.
TEST_F(WinCryptorInterop, OurSignatureReversedVerifiesWithOpenssl) {
    Bytes signature(256);
    size_t length = 0;
    ASSERT_TRUE(cryptor.SignMessage(data.data(), data.size(), signature.data(), signature.size(), &length));
    std::reverse(signature.begin(), signature.end());
    Write("ours.sig", signature);
    EXPECT_EQ(0, Openssl("dgst -sha256 -verify public.pem -signature ours.sig data.bin"));

    // The same bytes unreversed are not a signature to openssl.
    std::reverse(signature.begin(), signature.end());
    Write("unreversed.sig", signature);
    EXPECT_NE(0, Openssl("dgst -sha256 -verify public.pem -signature unreversed.sig data.bin"));
}

TEST_F(WinCryptorInterop, OpensslSignatureReversedVerifiesWithUs) {
    ASSERT_EQ(0, Openssl("dgst -sha256 -sign private.pem -out theirs.sig data.bin"));
    Bytes signature = Read("theirs.sig");
    ASSERT_EQ(256u, signature.size());
    // Order 1 takes the signature as openssl wrote it; order 0 takes the reversed form that
    // SignMessage produces.
    EXPECT_TRUE(cryptor.VerifyMessage(data.data(), data.size(), signature.data(), signature.size(), 1));
    std::reverse(signature.begin(), signature.end());
    EXPECT_TRUE(cryptor.VerifyMessage(data.data(), data.size(), signature.data(), signature.size(), 0));
    Bytes other = data;
    // Replaces the closing brace, so that a single changed byte must make the check fail.
    other.back() = '!';
    EXPECT_FALSE(cryptor.VerifyMessage(other.data(), other.size(), signature.data(), signature.size(), 0));
}

// Without the whole-message IV mode, every 512-byte piece of the input is a CBC message of its
// own from the IV and only the last one is padded: the openssl tool makes that layout piece by
// piece, and the cryptor must produce it and read it back, whole multiples of 512 included.
TEST_F(WinCryptorInterop, PerChunkAesLayoutIsOpensslCbcOfEachPieceFromTheIv) {
    const Bytes key = RandomBytes(32), iv = RandomBytes(16);
    WinCryptor aes("", "", Base64(key), Base64(iv), 2048, false);
    const std::string cipher = "enc -aes-256-cbc -K " + Hex(key) + " -iv " + Hex(iv);
    // The last piece has 1, 8, 15, 16 or 512 bytes in most cases, which covers both sides of a
    // full padding block.
    for (size_t length : {100u, 512u, 513u, 520u, 527u, 528u, 1000u, 1024u, 1025u, 1039u, 1536u}) {
        SCOPED_TRACE(length);
        const Bytes plain = RandomBytes(length);
        Bytes expected;
        for (size_t offset = 0; offset < length; offset += 512) {
            // For 1024 the piece at 512 is already the last, since 512 + 512 reaches the length. A
            // whole multiple thus ends in a padded full piece, with no empty piece after it.
            const bool last = offset + 512 >= length;
            Write("piece.bin", Bytes(plain.begin() + offset, plain.begin() + std::min(length, offset + 512)));
            // Without -nopad the tool would add 16 bytes to each full piece, and the layout would
            // not match.
            ASSERT_EQ(0, Openssl(cipher + (last ? "" : " -nopad") + " -in piece.bin -out piece.enc"));
            const Bytes piece = Read("piece.enc");
            expected.insert(expected.end(), piece.begin(), piece.end());
        }

        // Only the last piece grows, by at most 16 bytes, so this is enough room.
        Bytes ours(length + 32);
        size_t n = 0;
        ASSERT_TRUE(aes.EncryptAES(plain.data(), plain.size(), ours.data(), ours.size(), &n, 0, 0, 0, 0, 0))
            << aes.GetLastErrorText();
        ours.resize(n);
        EXPECT_EQ(expected, ours);

        Bytes back(expected.size());
        // Decrypts the tool's bytes and not our own, so an error made alike in both directions
        // cannot cancel out.
        ASSERT_TRUE(aes.DecryptAES(expected.data(), expected.size(), back.data(), back.size(), &n, 0, 0, 0, 0, 0))
            << aes.GetLastErrorText();
        back.resize(n);
        EXPECT_EQ(plain, back);
    }
}
