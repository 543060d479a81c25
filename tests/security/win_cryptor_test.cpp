/*
 * Checks the RSA side of WinCryptor: key import, signing, verification, encryption, buffer limits
 * and error texts. RsaTestKey, built on OpenSSL, is the independent partner that signs, verifies,
 * encrypts and decrypts with the same key. Signatures from the cryptor have the opposite byte
 * order to PKCS #1, so they pass through Reversed before the two sides are compared. The import
 * tests feed in valid, damaged, truncated and mismatched keys and read the outcome from the error
 * text, which is how the constructor reports a failure.
 */
#include "security/win_cryptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "support/rsa_test_keys.h"

using PxIpcTest::Base64;
using PxIpcTest::Bytes;
using PxIpcTest::RandomBytes;
using PxIpcTest::ReferenceAesCbc;
using PxIpcTest::RsaTestKey;
using PxIpcTest::SharedRsaKey2048;
using PxIpcTest::ToBytes;

namespace {

// The final newline belongs to the system's message text, so full comparisons need it.
const std::string kVerifyFailedInvalidSignature =
    "BCryptVerifySignature failed: 0xc000a000: The signature does not match the data.\n";

// The AES texts stay empty, so only the RSA keys are imported.
std::unique_ptr<WinCryptor> RsaCryptor(const RsaTestKey& key = SharedRsaKey2048()) {
    return std::make_unique<WinCryptor>(key.PrivateBase64(), key.PublicBase64(), "", "", 2048, false);
}

// Takes a copy, so the caller's bytes keep their order.
Bytes Reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

}  // namespace

// ---- keys, RSA and signatures ----

TEST(WinCryptorKeys, WithoutKeysEveryRsaOperationNamesTheMissingKey) {
    // Empty key texts mean that no key was given. That is not an error until an operation needs
    // the key.
    WinCryptor cryptor("", "", "", "", 2048, true);
    EXPECT_EQ("", cryptor.GetLastErrorText());
    // The size comes from the 2048 bits passed in, 2048 / 8, and is known without any key.
    EXPECT_EQ(256u, cryptor.GetKeySize());

    uint8_t data[32] = {1};
    uint8_t out[256];
    // The 0 expected at the end shows that refused calls clear the length.
    size_t length = 99;
    EXPECT_FALSE(cryptor.EncryptRSA(data, sizeof data, out, sizeof out, &length));
    EXPECT_EQ("Public key is null", cryptor.GetLastErrorText());
    EXPECT_FALSE(cryptor.VerifyMessage(data, sizeof data, out, sizeof out, 0));
    EXPECT_EQ("Public key is null", cryptor.GetLastErrorText());
    EXPECT_FALSE(cryptor.DecryptRSA(data, sizeof data, out, sizeof out, &length));
    EXPECT_EQ("Private key is null", cryptor.GetLastErrorText());
    EXPECT_FALSE(cryptor.SignMessage(data, sizeof data, out, sizeof out, &length));
    EXPECT_EQ("Private key is null", cryptor.GetLastErrorText());
    EXPECT_EQ(0u, length);
}

TEST(WinCryptorKeys, SignatureCapacities) {
    const RsaTestKey& key = SharedRsaKey2048();
    auto cryptor = RsaCryptor();
    const Bytes data = ToBytes("{\"MessageId\":\"Handshake\"}");
    const Bytes expected = Reversed(key.Sign(data));  // PKCS #1 v1.5 is deterministic

    struct Case {
        size_t capacity;
        bool ok;
    };
    // One byte short, exact, and more than needed for a 256-byte signature.
    for (const Case& c : {Case{255, false}, Case{256, true}, Case{300, true}}) {
        SCOPED_TRACE(c.capacity);
        Bytes buffer(c.capacity, 0xAB);
        size_t length = 77;
        EXPECT_EQ(c.ok, cryptor->SignMessage(data.data(), data.size(), buffer.data(), c.capacity, &length));
        if (!c.ok) {
            EXPECT_EQ("Insufficient buffer size", cryptor->GetLastErrorText());
            EXPECT_EQ(0u, length);
            EXPECT_EQ(Bytes(c.capacity, 0xAB), buffer);  // untouched
            continue;
        }
        EXPECT_EQ(256u, length);
        EXPECT_EQ(expected, Bytes(buffer.begin(), buffer.begin() + 256));
        // A larger buffer is cleared from the end of the signature up to its capacity, so none of
        // the 0xAB filler may remain.
        EXPECT_TRUE(std::all_of(buffer.begin() + 256, buffer.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(WinCryptorKeys, VerifyByteOrderChangesAndArguments) {
    const RsaTestKey& key = SharedRsaKey2048();
    auto cryptor = RsaCryptor();
    const Bytes data = ToBytes("payload to be signed");
    Bytes signature(256);
    size_t length = 0;
    ASSERT_TRUE(cryptor->SignMessage(data.data(), data.size(), signature.data(), signature.size(), &length));
    const Bytes callerCopy = signature;

    // Order 0 expects the bytes as SignMessage wrote them, order 1 expects PKCS #1 order. The
    // wrong order is an ordinary mismatch, not an argument error.
    EXPECT_TRUE(cryptor->VerifyMessage(data.data(), data.size(), signature.data(), length, 0));
    EXPECT_EQ(callerCopy, signature);  // the caller's signature is never reversed in place
    EXPECT_FALSE(cryptor->VerifyMessage(data.data(), data.size(), signature.data(), length, 1));
    EXPECT_EQ(kVerifyFailedInvalidSignature, cryptor->GetLastErrorText());
    const Bytes pkcs1Order = Reversed(signature);
    EXPECT_TRUE(cryptor->VerifyMessage(data.data(), data.size(), pkcs1Order.data(), length, 1));
    EXPECT_TRUE(key.Verify(data, pkcs1Order));

    Bytes changedData = data;
    // One flipped bit in the message, and below one in the signature, must each break
    // verification.
    changedData[3] ^= 0x01;
    EXPECT_FALSE(cryptor->VerifyMessage(changedData.data(), changedData.size(), signature.data(), length, 0));
    Bytes changedSignature = signature;
    changedSignature[100] ^= 0x80;
    EXPECT_FALSE(cryptor->VerifyMessage(data.data(), data.size(), changedSignature.data(), length, 0));
    EXPECT_EQ(kVerifyFailedInvalidSignature, cryptor->GetLastErrorText());

    // An empty signature is refused as an argument before any verification, hence the different
    // text.
    EXPECT_FALSE(cryptor->VerifyMessage(data.data(), data.size(), signature.data(), 0, 0));
    EXPECT_EQ("Invalid input argument", cryptor->GetLastErrorText());
    EXPECT_FALSE(cryptor->VerifyMessage(nullptr, data.size(), signature.data(), length, 0));
    EXPECT_EQ("Invalid input argument", cryptor->GetLastErrorText());
    EXPECT_FALSE(cryptor->VerifyMessage(data.data(), data.size(), nullptr, length, 0));
    EXPECT_EQ("Invalid input argument", cryptor->GetLastErrorText());

    // A short signature is refused by the platform, not read past its end.
    EXPECT_FALSE(cryptor->VerifyMessage(data.data(), data.size(), signature.data(), 255, 0));
}

TEST(WinCryptorKeys, EmptyMessageSignsAndVerifies) {
    const RsaTestKey& key = SharedRsaKey2048();
    auto cryptor = RsaCryptor();
    // An empty message still needs a valid pointer: null data is refused, while a length of 0 is
    // not.
    const uint8_t nothing = 0;
    Bytes signature(256);
    size_t length = 0;
    ASSERT_TRUE(cryptor->SignMessage(&nothing, 0, signature.data(), signature.size(), &length));
    EXPECT_EQ(Reversed(key.Sign(Bytes())), signature);
    EXPECT_TRUE(cryptor->VerifyMessage(&nothing, 0, signature.data(), length, 0));
}

TEST(WinCryptorKeys, RsaEncryptionCapacities) {
    const RsaTestKey& key = SharedRsaKey2048();
    auto cryptor = RsaCryptor();
    const Bytes plain = RandomBytes(32);

    Bytes cipher(256);
    size_t length = 0;
    // The output is one full RSA block of 256 bytes however short the plaintext is, so 255 must
    // fail even for 32 bytes.
    EXPECT_FALSE(cryptor->EncryptRSA(plain.data(), plain.size(), cipher.data(), 255, &length));
    EXPECT_EQ("BCryptEncrypt failed: Insufficient buffer size", cryptor->GetLastErrorText());
    ASSERT_TRUE(cryptor->EncryptRSA(plain.data(), plain.size(), cipher.data(), cipher.size(), &length));
    EXPECT_EQ(256u, length);
    // OpenSSL must be able to open the result. Comparing ciphertexts would not work, because the
    // padding is random.
    EXPECT_EQ(plain, key.Decrypt(cipher));

    // Capacity 32: exactly the plaintext, nothing written after it.
    Bytes exact(33, 0xEE);
    ASSERT_TRUE(cryptor->DecryptRSA(cipher.data(), cipher.size(), exact.data(), 32, &length));
    EXPECT_EQ(32u, length);
    EXPECT_EQ(plain, Bytes(exact.begin(), exact.begin() + 32));
    EXPECT_EQ(0xEE, exact[32]);

    Bytes roomy(40, 0xEE);
    ASSERT_TRUE(cryptor->DecryptRSA(cipher.data(), cipher.size(), roomy.data(), roomy.size(), &length));
    EXPECT_EQ(plain, Bytes(roomy.begin(), roomy.begin() + 32));
    // As with signatures, the rest of a larger buffer is set to zero.
    EXPECT_EQ(Bytes(8, 0), Bytes(roomy.begin() + 32, roomy.end()));

    // One byte less than the plaintext.
    EXPECT_FALSE(cryptor->DecryptRSA(cipher.data(), cipher.size(), roomy.data(), 31, &length));
    EXPECT_EQ("BCryptDecrypt failed: Insufficient buffer size", cryptor->GetLastErrorText());
    EXPECT_EQ(0u, length);

    // 245 bytes is the most PKCS #1 v1.5 carries in a 2048-bit block.
    const Bytes most = RandomBytes(245);
    EXPECT_TRUE(cryptor->EncryptRSA(most.data(), most.size(), cipher.data(), cipher.size(), &length));
    const Bytes tooMuch = RandomBytes(246);
    EXPECT_FALSE(cryptor->EncryptRSA(tooMuch.data(), tooMuch.size(), cipher.data(), cipher.size(), &length));
    EXPECT_EQ("BCryptEncrypt failed: 0xc000000d: A parameter given to the function is not valid.\n",
              cryptor->GetLastErrorText());

    Bytes damaged = key.Encrypt(plain);
    // One changed bit alters the whole decrypted block, so its padding is expected not to hold.
    damaged[0] ^= 0x01;
    EXPECT_FALSE(cryptor->DecryptRSA(damaged.data(), damaged.size(), roomy.data(), roomy.size(), &length));
    EXPECT_EQ("BCryptDecrypt failed: 0xc000003e: The data is damaged or does not match the key.\n",
              cryptor->GetLastErrorText());

    // Unlike signing, encryption refuses an empty input.
    EXPECT_FALSE(cryptor->EncryptRSA(plain.data(), 0, cipher.data(), cipher.size(), &length));
    EXPECT_EQ("Invalid input argument", cryptor->GetLastErrorText());
}

TEST(WinCryptorKeys, LastErrorTextIntoABuffer) {
    WinCryptor cryptor("", "", "", "", 2048, false);
    uint8_t data[4] = {};
    size_t length = 0;
    // Called only to leave a known error text behind; there is no public key.
    cryptor.EncryptRSA(data, sizeof data, data, sizeof data, &length);
    const std::string text = "Public key is null";

    // Without a buffer the call returns the length alone, 18 here, and the terminator is not
    // counted.
    EXPECT_EQ(text.size(), cryptor.GetLastErrorText(nullptr, 0));
    // The smallest buffer that works: 18 characters and the terminator.
    std::vector<char> fits(text.size() + 1, 'x');
    EXPECT_EQ(text.size(), cryptor.GetLastErrorText(fits.data(), fits.size()));
    EXPECT_EQ(text, std::string(fits.data()));
    // There is room for the characters but not for the terminator. The call returns 0 and clears
    // the buffer, so no cut-off text is left.
    std::vector<char> short_(text.size(), 'x');
    EXPECT_EQ(0u, cryptor.GetLastErrorText(short_.data(), short_.size()));
    EXPECT_EQ(std::vector<char>(text.size(), '\0'), short_);
}

// ---- RSA key import ----

TEST(WinCryptorKeyImport, Base64AndPemImportAlike) {
    const RsaTestKey& key = SharedRsaKey2048();
    WinCryptor fromBase64(key.PrivateBase64(), key.PublicBase64(), "", "", 2048, false);
    WinCryptor fromPem(key.PrivatePem(), key.PublicPem(), "", "", 2048, false);
    EXPECT_EQ("", fromBase64.GetLastErrorText());
    // The PEM text imports through the second decoding attempt; the first one's text stays.
    EXPECT_EQ(0u, fromPem.GetLastErrorText().rfind("CryptStringToBinaryA failed: 0x", 0)) << fromPem.GetLastErrorText();

    const Bytes data = ToBytes("same key, either text");
    Bytes a(256), b(256);
    size_t length = 0;
    ASSERT_TRUE(fromBase64.SignMessage(data.data(), data.size(), a.data(), a.size(), &length));
    ASSERT_TRUE(fromPem.SignMessage(data.data(), data.size(), b.data(), b.size(), &length));
    // PKCS #1 v1.5 signatures are deterministic, so equal bytes show that both texts gave the same
    // private key.
    EXPECT_EQ(a, b);
    // Each cryptor checks the other's signature, which covers the public halves as well.
    EXPECT_TRUE(fromPem.VerifyMessage(data.data(), data.size(), a.data(), a.size(), 0));
    EXPECT_TRUE(fromBase64.VerifyMessage(data.data(), data.size(), b.data(), b.size(), 0));
}

TEST(WinCryptorKeyImport, NestedFailureTexts) {
    const RsaTestKey& key = SharedRsaKey2048();
    const std::string notBase64 = "Failed to parse key: CryptStringToBinaryA failed: 0xd: The data is not valid.\n";
    struct Case {
        std::string privateText, publicText, expected;
    };
    // Each text names the failing stages from the outside in: which key, which step, then the
    // system's reason. The case shows how far the import got, either base64 decoding or reading
    // the decoded bytes.
    const Case cases[] = {
        {"not base64 at all!", "", "Failed to import private key: " + notBase64},
        {"", "*", "Failed to import public key: " + notBase64},
        // Valid base64 whose bytes are not a key: the CryptoAPI decoder's reason.
        {Base64(ToBytes("hello")), "",
         "Failed to import private key: Failed to decode blob: 0x8009310b: "
         "The ASN.1 value has an unexpected tag.\n"},
        // A public key offered as the private one.
        {key.PublicBase64(), "",
         "Failed to import private key: Failed to decode blob: 0x80093102: "
         "The ASN.1 data ends unexpectedly.\n"},
    };
    for (const Case& c : cases) {
        WinCryptor cryptor(c.privateText, c.publicText, "", "", 2048, false);
        EXPECT_EQ(c.expected, cryptor.GetLastErrorText());
    }
}

namespace {

// The PKCS #1 DER of the shared key with one of its private numbers increased by 2, so that it
// no longer belongs to n, p and q.
Bytes PrivateDerWithDamaged(const char* damagedName) {
    // Borrowed from the shared key, so it is neither freed nor changed here; the changes go into
    // copies of its numbers.
    EVP_PKEY* key = SharedRsaKey2048().Key();
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // The builder keeps only pointers to the numbers, so they must live until
    // OSSL_PARAM_BLD_to_param has copied them.
    std::vector<std::unique_ptr<BIGNUM, decltype(&BN_free)>> numbers;
    for (const char* name : names) {
        BIGNUM* value = nullptr;
        // A null pointer makes OpenSSL allocate a new number, which this function then owns.
        if (EVP_PKEY_get_bn_param(key, name, &value) != 1) throw std::runtime_error(name);
        numbers.emplace_back(value, BN_free);
        // Must come before the push, which takes the size of the number. Adding 2 leaves d and the
        // CRT exponents odd, so they still look plausible.
        if (std::strcmp(name, damagedName) == 0) BN_add_word(value, 2);
        OSSL_PARAM_BLD_push_BN(bld.get(), name, value);
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* damaged = nullptr;
    // The build has to succeed although the numbers disagree, since the refusal under test is the
    // cryptor's.
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &damaged, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        throw std::runtime_error("EVP_PKEY_fromdata");
    }
    unsigned char* der = nullptr;
    // With a null der OpenSSL allocates the output, so it is copied and then released with
    // OPENSSL_free.
    const int n = i2d_PrivateKey(damaged, &der);
    EVP_PKEY_free(damaged);
    if (n <= 0) throw std::runtime_error("i2d_PrivateKey");
    Bytes bytes(der, der + n);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

// A private key whose d or CRT values do not belong to its modulus would sign without a word
// and with signatures that its own public half refuses; it is refused when imported.
TEST(WinCryptorKeyImport, PrivateKeyWhoseNumbersDoNotBelongTogetherIsRefused) {
    // One value is damaged at a time, so a check that looked at d alone would let the three CRT
    // cases through.
    for (const char* damaged : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        SCOPED_TRACE(damaged);
        // The public half is intact, so any error text must come from the private key.
        WinCryptor cryptor(Base64(PrivateDerWithDamaged(damaged)), SharedRsaKey2048().PublicBase64(), "", "", 2048,
                           false);
        EXPECT_EQ(
            "Failed to import private key: Failed to import key: 0xc000000d: A parameter given to the function is not "
            "valid.\n",
            cryptor.GetLastErrorText());
        const Bytes data = ToBytes("signed with a damaged key");
        Bytes signature(256);
        size_t length = 0;
        EXPECT_FALSE(cryptor.SignMessage(data.data(), data.size(), signature.data(), signature.size(), &length));
        // The refused key is not kept: signing fails as if none had been given.
        EXPECT_EQ("Private key is null", cryptor.GetLastErrorText());
    }
}

TEST(WinCryptorKeyImport, LargePrivateKeyGoesThroughTheDerWalk) {
    // A key of its own, because the shared one has 2048 bits. Sizes double with it: 4096 / 8 is
    // 512.
    const RsaTestKey key(4096);
    WinCryptor cryptor(key.PrivateBase64(), key.PublicBase64(), "", "", 4096, false);
    EXPECT_EQ("", cryptor.GetLastErrorText());
    EXPECT_EQ(512u, cryptor.GetKeySize());

    const Bytes data = ToBytes("four thousand and ninety-six");
    Bytes signature(512);
    size_t length = 0;
    ASSERT_TRUE(cryptor.SignMessage(data.data(), data.size(), signature.data(), signature.size(), &length));
    EXPECT_EQ(512u, length);
    // Checked by OpenSSL too, since a wrong import could still agree with itself.
    EXPECT_TRUE(key.Verify(data, Reversed(signature)));
    EXPECT_TRUE(cryptor.VerifyMessage(data.data(), data.size(), signature.data(), length, 0));

    // The blob: the DER's 513-byte modulus loses its leading zero.
    std::vector<uint8_t> blob;
    // Calls the conversion directly, because the blob cannot be seen from the outside after an
    // import.
    ASSERT_TRUE(cryptor.Pkcs1DerToBcryptBlob(key.PrivateDer().data(), key.PrivateDer().size(), blob));
    BCRYPT_RSAKEY_BLOB header;
    // Copied out because the byte vector is not a header object that could be read in place.
    std::memcpy(&header, blob.data(), sizeof header);
    EXPECT_EQ(BCRYPT_RSAPRIVATE_MAGIC, header.Magic);
    EXPECT_EQ(4096u, header.BitLength);
    EXPECT_EQ(512u, header.cbModulus);
    // Three bytes, as the common exponent 65537 takes: 01 00 01.
    EXPECT_EQ(3u, header.cbPublicExp);

    // A public key imports through the CryptoAPI decoder whatever the size, and its bits are
    // not kept.
    WinCryptor verifier("", key.PublicBase64(), "", "", 2048, false);
    EXPECT_EQ(256u, verifier.GetKeySize());
    EXPECT_TRUE(verifier.VerifyMessage(data.data(), data.size(), signature.data(), length, 0));

    // DER cut short: refused without reading past its end (the sanitizer build checks that).
    const Bytes& der = key.PrivateDer();
    // The cuts end in different places: 1 leaves a lone tag, 8 ends right after the modulus tag,
    // and 600 lies in the private exponent, which begins after about 530 bytes. The last cut lacks
    // a single byte.
    for (size_t cut : {size_t{1}, size_t{2}, size_t{8}, size_t{600}, der.size() / 2, der.size() - 1}) {
        SCOPED_TRACE(cut);
        const Bytes truncated(der.begin(), der.begin() + cut);
        WinCryptor broken(Base64(truncated), "", "", "", 4096, false);
        EXPECT_EQ("Failed to import private key: Failed to pack BCRYPT_RSAPRIVATE_BLOB.", broken.GetLastErrorText());
        // The size is still the one passed in, although no key was imported.
        EXPECT_EQ(512u, broken.GetKeySize());
        EXPECT_FALSE(cryptor.Pkcs1DerToBcryptBlob(truncated.data(), truncated.size(), blob));
        // Only the prefix is compared, because the rest depends on where the cut falls.
        EXPECT_EQ(0u, cryptor.GetLastErrorText().rfind("ASN.1 parsing failed in Pkcs1DerToBcryptBlob: ", 0))
            << cryptor.GetLastErrorText();
    }
    // Cut inside the modulus: the INTEGER's own length passes the end.
    const Bytes insideModulus(der.begin(), der.begin() + 100);
    EXPECT_FALSE(cryptor.Pkcs1DerToBcryptBlob(insideModulus.data(), insideModulus.size(), blob));
    EXPECT_EQ(
        "ASN.1 parsing failed in Pkcs1DerToBcryptBlob: memcpy_s failed for Asn1ReadInteger in "
        "Pkcs1DerToBcryptBlob",
        cryptor.GetLastErrorText());

    // Not a SEQUENCE: false without a text of its own.
    const std::string before = cryptor.GetLastErrorText();
    // A well-formed INTEGER with the value 0. Its tag is 0x02, where a key must begin with 0x30.
    const uint8_t notSequence[] = {0x02, 0x01, 0x00};
    EXPECT_FALSE(cryptor.Pkcs1DerToBcryptBlob(notSequence, sizeof notSequence, blob));
    EXPECT_EQ(before, cryptor.GetLastErrorText());
}

TEST(WinCryptorKeyImport, StatusHex) {
    WinCryptor cryptor("", "", "", "", 2048, false);
    // Lower-case digits without "0x" or leading zeros, the form seen after the "0x" in the error
    // texts; 13 gives "d" and 0 still gives one digit.
    EXPECT_EQ(L"c000000d", cryptor.FormatStatusHex(0xC000000Du));
    EXPECT_EQ(L"0", cryptor.FormatStatusHex(0));
    EXPECT_EQ(L"d", cryptor.FormatStatusHex(13));
    EXPECT_EQ(L"ffffffff", cryptor.FormatStatusHex(0xFFFFFFFFu));
}
