/*
 * Checks the AES and hashing side of WinCryptor against results worked out elsewhere: OpenSSL's
 * CBC through ReferenceAesCbc, and fixed digest texts. The AES fixture makes a fresh random key
 * and IV for each test and wraps the two AES calls so that a result comes back cut to its reported
 * length. The key tests construct a cryptor directly, because a failed import shows only in the
 * error text read afterwards. Error texts are compared in full, so their wording, nesting and
 * final newline are part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "security/win_cryptor.h"
#include "support/rsa_test_keys.h"

using PxIpcTest::Base64;
using PxIpcTest::Bytes;
using PxIpcTest::RandomBytes;
using PxIpcTest::ReferenceAesCbc;
using PxIpcTest::SharedRsaKey2048;
using PxIpcTest::ToBytes;

namespace {

// The CBC chain runs through the whole input, across the 512-byte chunks.
constexpr int32_t kWholeMessage = 1;
// The chain starts again from the IV at each 512-byte chunk.
constexpr int32_t kPerChunk = 0;

// A cryptor with a plain AES key, and the key and IV to check its results with OpenSSL.
class WinCryptorAes : public ::testing::Test {
protected:
    // The key and IV must stay declared above the cryptor: members are initialised in this order,
    // and the cryptor's initialiser reads both.
    Bytes key = RandomBytes(32);
    Bytes iv = RandomBytes(16);
    // The last argument says whether the AES texts are RSA-encrypted. Here it is false, so they
    // are plain base64 and no RSA key is needed.
    WinCryptor cryptor{"", "", Base64(key), Base64(iv), 2048, false};

    // Capacity 0 means a buffer with room to spare, not an empty one: 16 input bytes get 80. On
    // success the output shrinks to the reported length, here 32; on failure it keeps the full
    // buffer size.
    bool Encrypt(const Bytes& in, Bytes* out, int32_t mode, size_t capacity = 0) {
        out->assign(capacity ? capacity : in.size() + 64, 0);
        size_t length = 0;
        const bool ok = cryptor.EncryptAES(in.data(), in.size(), out->data(), out->size(), &length, 0, 0, 0, 0, mode);
        if (ok) out->resize(length);
        return ok;
    }
    bool Decrypt(const Bytes& in, Bytes* out, int32_t mode, size_t capacity = 0) {
        // Plaintext is never longer than its ciphertext, so this default cannot be the cause of a
        // failure.
        out->assign(capacity ? capacity : in.size() + 16, 0);
        size_t length = 0;
        const bool ok = cryptor.DecryptAES(in.data(), in.size(), out->data(), out->size(), &length, 0, 0, 0, 0, mode);
        if (ok) out->resize(length);
        return ok;
    }
    std::string Error() { return cryptor.GetLastErrorText(); }
};

// Chosen around the 16-byte block and the 512-byte chunk: one below, equal and one above. 1024 and
// 1536 are whole chunks, 1027 leaves 3 bytes over, and 5000 is nine chunks and 392 bytes.
const size_t kLengths[] = {1, 15, 16, 511, 512, 513, 1000, 1024, 1027, 1536, 5000};

// PKCS #7 padding adds 1 to 16 bytes, so 15 becomes 16 and 16 becomes 32.
size_t PaddedLength(size_t length) {
    return (length / 16 + 1) * 16;
}

}  // namespace

TEST_F(WinCryptorAes, WholeMessageModeIsCbcOfTheWholeInputAndRoundTrips) {
    // The constructor reports a failed key import only through this text, so empty means the key
    // is in place.
    ASSERT_EQ("", Error());
    for (size_t length : kLengths) {
        SCOPED_TRACE(length);
        const Bytes plain = RandomBytes(length);
        Bytes cipher, back;
        ASSERT_TRUE(Encrypt(plain, &cipher, kWholeMessage)) << Error();
        EXPECT_EQ(ReferenceAesCbc(true, key, iv, plain), cipher);
        ASSERT_TRUE(Decrypt(cipher, &back, kWholeMessage)) << Error();
        EXPECT_EQ(plain, back);
    }
    Bytes cipher;
    ASSERT_TRUE(Encrypt(RandomBytes(16), &cipher, kWholeMessage));
    // Input that already fills its blocks gains a whole block of padding: 16 becomes 32, and 512
    // becomes 528.
    EXPECT_EQ(32u, cipher.size());
    ASSERT_TRUE(Encrypt(RandomBytes(512), &cipher, kWholeMessage));
    EXPECT_EQ(528u, cipher.size());

    // Each call starts from the IV again.
    const Bytes plain = RandomBytes(700);
    Bytes first, second;
    ASSERT_TRUE(Encrypt(plain, &first, kWholeMessage));
    ASSERT_TRUE(Encrypt(plain, &second, kWholeMessage));
    EXPECT_EQ(first, second);
}

TEST_F(WinCryptorAes, PerChunkModeRoundTripsEveryLength) {
    for (size_t length : kLengths) {
        SCOPED_TRACE(length);
        const Bytes plain = RandomBytes(length);
        Bytes cipher, again, back;
        ASSERT_TRUE(Encrypt(plain, &cipher, kPerChunk)) << Error();
        // Every chunk before the last keeps its size and only the last is padded. For 1000 the
        // first part is 512 and the other 488 bytes pad to 496, giving 1008. For 512 the (length -
        // 1) keeps the single chunk as the last one, giving 528.
        EXPECT_EQ(512 * ((length - 1) / 512) + PaddedLength(length - 512 * ((length - 1) / 512)), cipher.size());
        ASSERT_TRUE(Encrypt(plain, &again, kPerChunk));
        EXPECT_EQ(cipher, again);
        ASSERT_TRUE(Decrypt(cipher, &back, kPerChunk)) << Error();
        EXPECT_EQ(plain, back);

        // The forms without the IV mode are the per-chunk mode.
        Bytes viaShortForm(cipher.size() + 16);
        // Reused as the output length of both short-form calls; each must set it before the resize
        // that follows.
        size_t n = 0;
        ASSERT_TRUE(
            cryptor.EncryptAES(plain.data(), plain.size(), viaShortForm.data(), viaShortForm.size(), &n, 0, 0, 0, 0));
        viaShortForm.resize(n);
        EXPECT_EQ(cipher, viaShortForm);
        Bytes viaShortDecrypt(cipher.size());
        ASSERT_TRUE(cryptor.DecryptAES(cipher.data(), cipher.size(), viaShortDecrypt.data(), viaShortDecrypt.size(), &n,
                                       0, 0, 0, 0));
        viaShortDecrypt.resize(n);
        EXPECT_EQ(plain, viaShortDecrypt);
    }
}

TEST_F(WinCryptorAes, PerChunkModeRestartsEveryChunkFromTheIv) {
    const Bytes plain = RandomBytes(1000);
    Bytes whole, head;
    ASSERT_TRUE(Encrypt(plain, &whole, kPerChunk));
    ASSERT_TRUE(Encrypt(Bytes(plain.begin(), plain.begin() + 512), &head, kPerChunk));
    // 512 bytes unpadded, then 488 padded to 496.
    ASSERT_EQ(1008u, whole.size());
    // Only the first 512 bytes can be compared. Encrypted alone, this chunk is also the last one,
    // so head carries 16 more bytes of padding.
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 512), Bytes(whole.begin(), whole.begin() + 512));
    // The second piece is a CBC message of its own from the IV.
    EXPECT_EQ(ReferenceAesCbc(true, key, iv, Bytes(plain.begin() + 512, plain.end())),
              Bytes(whole.begin() + 512, whole.end()));
}

// 100 bytes pad to 112, so 112 is the smallest capacity that can work and 111 must fail.
TEST_F(WinCryptorAes, CapacityExactlyEqualAndOneShort) {
    const Bytes plain = RandomBytes(100);
    // One byte more than the call is told about; the marker in it shows a write past the stated
    // capacity.
    Bytes exact(113, 0xEE);
    size_t length = 5;
    ASSERT_TRUE(cryptor.EncryptAES(plain.data(), plain.size(), exact.data(), 112, &length, 0, 0, 0, 0, kWholeMessage));
    EXPECT_EQ(112u, length);
    EXPECT_EQ(0xEE, exact[112]);  // no terminator written past the capacity

    Bytes cipher(exact.begin(), exact.begin() + 112);
    Bytes shortOut(111, 0);
    EXPECT_FALSE(
        cryptor.EncryptAES(plain.data(), plain.size(), shortOut.data(), 111, &length, 0, 0, 0, 0, kWholeMessage));
    EXPECT_EQ("EncryptAES failed: Insufficient buffer size", Error());
    // The length was 112 from the call before, so 0 shows that a failed call clears it.
    EXPECT_EQ(0u, length);

    Bytes back;
    // For decryption the plaintext size counts, not the 112 bytes of ciphertext: 99 is one short
    // and 100 is enough.
    EXPECT_FALSE(Decrypt(cipher, &back, kWholeMessage, 99));
    EXPECT_EQ("DecryptAES failed: Insufficient buffer size", Error());
    ASSERT_TRUE(Decrypt(cipher, &back, kWholeMessage, 100));
    EXPECT_EQ(plain, back);
}

TEST_F(WinCryptorAes, WholeMessageCallThatStopsEarlyLeavesTheNextOneStartingFromTheIv) {
    const Bytes longPlain = RandomBytes(1500);  // chunks of 512, 512 and 476
    const Bytes plain = RandomBytes(40);
    Bytes cipher;
    // Room for the first chunk only: the call stops before its final chunk.
    EXPECT_FALSE(Encrypt(longPlain, &cipher, kWholeMessage, 700));
    ASSERT_TRUE(Encrypt(plain, &cipher, kWholeMessage));
    // Chain state left over from the stopped call would change the first block and with it the
    // whole result.
    EXPECT_EQ(ReferenceAesCbc(true, key, iv, plain), cipher);

    Bytes longCipher, back;
    ASSERT_TRUE(Encrypt(longPlain, &longCipher, kWholeMessage));
    // The same for decryption: the 1504 bytes of ciphertext cannot fit into 700.
    EXPECT_FALSE(Decrypt(longCipher, &back, kWholeMessage, 700));
    ASSERT_TRUE(Decrypt(cipher, &back, kWholeMessage));
    EXPECT_EQ(plain, back);
}

TEST_F(WinCryptorAes, DamagedOrMisalignedCiphertextFailsInThePadding) {
    Bytes cipher, back;
    // 64 bytes fill four blocks, so the fifth holds nothing but padding, sixteen bytes of 0x10.
    // The ciphertext has 80 bytes.
    ASSERT_TRUE(Encrypt(RandomBytes(64), &cipher, kWholeMessage));
    Bytes damaged = cipher;
    // Through the chain, this turns the last padding byte 0x10 into 0x4A, never valid padding;
    // damaging the last block itself would leave valid padding once in about 256 runs.
    damaged[damaged.size() - 17] ^= 0x5A;
    EXPECT_FALSE(Decrypt(damaged, &back, kWholeMessage));
    EXPECT_EQ("BCryptDecrypt failed: 0xc000003e: The data is damaged or does not match the key.\n", Error());
    // 79 bytes are not a whole number of blocks, which fails with a status of its own rather than
    // as damaged data.
    const Bytes misaligned(cipher.begin(), cipher.end() - 1);
    EXPECT_FALSE(Decrypt(misaligned, &back, kWholeMessage));
    EXPECT_EQ("BCryptDecrypt failed: 0xc0000206: The buffer's size is not valid for the operation.\n", Error());
}

TEST_F(WinCryptorAes, ArgumentsAreChecked) {
    uint8_t in[16] = {}, out[64];
    // Starts nonzero, so the zero expected below must have been written by a refused call.
    size_t length = 3;
    EXPECT_FALSE(cryptor.EncryptAES(in, 0, out, sizeof out, &length, 0, 0, 0, 0, kWholeMessage));
    EXPECT_EQ("Invalid input argument", Error());
    EXPECT_FALSE(cryptor.EncryptAES(in, sizeof in, out, 0, &length, 0, 0, 0, 0, kWholeMessage));
    EXPECT_EQ("Invalid input argument", Error());
    EXPECT_FALSE(cryptor.DecryptAES(nullptr, 16, out, sizeof out, &length, 0, 0, 0, 0, kWholeMessage));
    EXPECT_EQ("Invalid input argument", Error());
    EXPECT_EQ(0u, length);
    // Without a place for the length the call must be refused, not write through the null pointer.
    EXPECT_FALSE(cryptor.DecryptAES(in, sizeof in, out, sizeof out, nullptr, 0, 0, 0, 0, kWholeMessage));
    EXPECT_EQ("Invalid input argument", Error());
}

// The import text carries its prefix twice, once from the outer step and once from the key step;
// for a bad IV the inner prefix names the IV instead.
TEST(WinCryptorAesKey, PlainKeyOfWrongLengthNamesTheLength) {
    const std::string kPrefix = "Failed to import AES key: ";
    struct Case {
        Bytes key, iv;
        std::string expected;
    };
    const Case cases[] = {
        // The IV text is not looked at once the key fails.
        {RandomBytes(31),
         {},
         kPrefix + "Failed to import AES key: AES key expected length is 32, the actual decoded "
                   "length is 31"},
        {RandomBytes(32), RandomBytes(15),
         kPrefix + "Failed to import AES IV: AES IV expected length is 16, the "
                   "actual decoded length is 15"},
    };
    for (const Case& c : cases) {
        // An empty IV stands for text that is not base64. If the IV were decoded before the key,
        // the error would name that and not the key's length.
        WinCryptor cryptor("", "", Base64(c.key), c.iv.empty() ? "not base64!" : Base64(c.iv), 2048, false);
        EXPECT_EQ(c.expected, cryptor.GetLastErrorText());
    }
    WinCryptor badText("", "", "%%%", "", 2048, false);
    EXPECT_EQ(kPrefix +
                  "Failed to parse non-encrypted AES key from base64: CryptStringToBinaryA failed: 0xd: The "
                  "data is not valid.\n",
              badText.GetLastErrorText());
}

TEST(WinCryptorAesKey, EncryptedKeyTextsImportWithThePrivateKey) {
    const auto& rsa = SharedRsaKey2048();
    const Bytes key = RandomBytes(32), iv = RandomBytes(16);
    const std::string keyText = Base64(rsa.Encrypt(key)), ivText = Base64(rsa.Encrypt(iv));
    // RSA output for a 2048-bit key is 256 bytes, and base64 turns each started group of three
    // into four characters: 86 times 4 is 344.
    ASSERT_EQ(344u, keyText.size());

    // With true as the last argument both AES texts are first decrypted with the private key, so
    // the RSA key has to be imported before them.
    WinCryptor cryptor(rsa.PrivateBase64(), rsa.PublicBase64(), keyText, ivText, 2048, true);
    EXPECT_EQ("", cryptor.GetLastErrorText());
    const Bytes plain = ToBytes("the default cryptor's AES key");
    Bytes cipher(64);
    size_t length = 0;
    ASSERT_TRUE(cryptor.EncryptAES(plain.data(), plain.size(), cipher.data(), cipher.size(), &length, 0, 0, 0, 0, 1));
    cipher.resize(length);
    EXPECT_EQ(ReferenceAesCbc(true, key, iv, plain), cipher);

    // Without the private key nothing can be decrypted.
    WinCryptor noPrivate("", rsa.PublicBase64(), keyText, ivText, 2048, true);
    EXPECT_EQ("Failed to import AES key: Failed to import AES key: Private key is null", noPrivate.GetLastErrorText());

    // Ciphertexts of the wrong plaintext length.
    WinCryptor shortKey(rsa.PrivateBase64(), "", Base64(rsa.Encrypt(RandomBytes(20))), ivText, 2048, true);
    EXPECT_EQ(
        "Failed to import AES key: Failed to import AES key: AES key expected length is 32, the actual key "
        "length is 20",
        shortKey.GetLastErrorText());
    WinCryptor shortIv(rsa.PrivateBase64(), "", keyText, Base64(rsa.Encrypt(RandomBytes(8))), 2048, true);
    EXPECT_EQ(
        "Failed to import AES key: Failed to import AES key: AES IV key expected length is 16, the actual key "
        "length is 8",
        shortIv.GetLastErrorText());
}

// After a failed change of key the old key must not stay in use, or callers would go on encrypting
// with a key they meant to replace.
TEST(WinCryptorAesKey, FailedSetAesKeyLeavesNoKey) {
    const Bytes key = RandomBytes(32), iv = RandomBytes(16);
    WinCryptor cryptor("", "", Base64(key), Base64(iv), 2048, false);
    const Bytes plain = RandomBytes(48);
    Bytes out(80);
    size_t length = 0;
    ASSERT_TRUE(cryptor.EncryptAES(plain.data(), plain.size(), out.data(), out.size(), &length, 0, 0, 0, 0, 1));

    // The working key from the constructor is gone after this call, although the new one was
    // refused.
    EXPECT_FALSE(cryptor.SetAESKey(Base64(RandomBytes(31)), Base64(iv), false));
    const std::string importText =
        "Failed to import AES key: Failed to import AES key: AES key expected length is 32, the actual decoded length "
        "is 31";
    EXPECT_EQ(importText, cryptor.GetLastErrorText());
    EXPECT_FALSE(cryptor.EncryptAES(plain.data(), plain.size(), out.data(), out.size(), &length, 0, 0, 0, 0, 1));
    // The cause of the missing key is kept and repeated behind the message of the failing call.
    EXPECT_EQ("Failed to encrypt using AES. Key handle is null. " + importText, cryptor.GetLastErrorText());

    // Repeated calls without a key keep one prefix before the cause, however many there are.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(cryptor.EncryptAES(plain.data(), plain.size(), out.data(), out.size(), &length, 0, 0, 0, 0, 1));
        // Input and output may share a buffer here because the call ends at the missing key.
        EXPECT_FALSE(cryptor.DecryptAES(out.data(), 64, out.data(), out.size(), &length, 0, 0, 0, 0, 1));
    }
    // The loop ends with a decryption, so its prefix has replaced the one for encryption and was
    // not put before it.
    EXPECT_EQ("Failed to decrypt using AES. Key handle is null. " + importText, cryptor.GetLastErrorText());
    EXPECT_FALSE(cryptor.EncryptAES(plain.data(), plain.size(), out.data(), out.size(), &length, 0, 0, 0, 0, 1));
    EXPECT_EQ("Failed to encrypt using AES. Key handle is null. " + importText, cryptor.GetLastErrorText());

    // A new key replaces the old one and starts from its own IV.
    const Bytes key2 = RandomBytes(32), iv2 = RandomBytes(16);
    ASSERT_TRUE(cryptor.SetAESKey(Base64(key2), Base64(iv2), false));
    ASSERT_TRUE(cryptor.EncryptAES(plain.data(), plain.size(), out.data(), out.size(), &length, 0, 0, 0, 0, 1));
    // 48 bytes pad to 64, so only that part of the 80-byte buffer is compared.
    EXPECT_EQ(ReferenceAesCbc(true, key2, iv2, plain), Bytes(out.begin(), out.begin() + length));
}

// ---- hashing ----

TEST(WinCryptorHash, DigestTextCapacities) {
    // Hashing works without any key.
    WinCryptor cryptor("", "", "", "", 2048, false);
    const std::string abc = "abc";
    const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const auto* data = reinterpret_cast<const uint8_t*>(abc.data());

    // The filler shows which characters a call has written.
    std::vector<char> out(70, 'x');
    // A SHA-256 digest is 32 bytes, 64 hex characters, so 63 is one short and nothing may be
    // written.
    size_t capacity = 63;
    EXPECT_FALSE(cryptor.HashMessage(data, abc.size(), out.data(), &capacity));
    EXPECT_EQ("Insufficient buffer size", cryptor.GetLastErrorText());
    EXPECT_EQ(std::vector<char>(70, 'x'), out);

    capacity = 64;
    ASSERT_TRUE(cryptor.HashMessage(data, abc.size(), out.data(), &capacity));
    EXPECT_EQ(abcDigest, std::string(out.data(), 64));
    EXPECT_EQ('x', out[64]);  // no terminator
    // The capacity is an input only and does not come back as a length.
    EXPECT_EQ(64u, capacity);

    // One character more makes room for the terminator. Reading the buffer as a C string depends
    // on it, since 'x' filled that place before.
    capacity = 65;
    ASSERT_TRUE(cryptor.HashMessage(data, abc.size(), out.data(), &capacity));
    EXPECT_EQ(abcDigest, std::string(out.data()));

    // Empty input is valid for hashing, while the AES calls refuse it.
    ASSERT_TRUE(cryptor.HashMessage(data, 0, out.data(), &capacity));
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", std::string(out.data()));

    EXPECT_FALSE(cryptor.HashMessage(data, abc.size(), nullptr, &capacity));
    EXPECT_EQ("Invalid input argument", cryptor.GetLastErrorText());
    EXPECT_FALSE(cryptor.HashMessage(data, abc.size(), out.data(), nullptr));
    EXPECT_EQ("Invalid input argument", cryptor.GetLastErrorText());
}
