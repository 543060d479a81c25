/*
 * Checks the platform layer's BCrypt-style functions for AES, SHA-256 and RSA against results
 * computed directly with OpenSSL, together with the status codes for bad input. Each test opens an
 * algorithm provider, creates keys or hashes under it, and lets the provider close last. AES keys
 * and hashes work in storage that the caller supplies, so that storage has to outlive the handle.
 * Output sizes are usually asked for first with a null buffer and then used for the real call. The
 * last test looks up the message text of a status code through the ntdll module handle.
 */
#include "platform/bcrypt.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypt32.h"
#include "platform/format_message.h"
#include "platform/win_error.h"
#include "platform/win_memory.h"
#include "platform/win_module.h"
#include "support/rsa_test_keys.h"

using PxIpcTest::Bytes;
using PxIpcTest::RandomBytes;
using PxIpcTest::SharedRsaKey2048;

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a provider that failed to open is
// not closed.
struct AlgorithmCloser {
    void operator()(void* h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
using Algorithm = std::unique_ptr<void, AlgorithmCloser>;

// A failed open is recorded as a test failure but does not stop the test, because this function
// returns a value.
Algorithm Open(LPCWSTR id) {
    BCRYPT_ALG_HANDLE h = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&h, id, nullptr, 0));
    return Algorithm(h);
}

// The value starts at 0, so a call that writes nothing yields 0. Pass a status pointer where
// failure has to be told apart from a real zero.
ULONG UlongProperty(void* handle, LPCWSTR name, NTSTATUS* status = nullptr) {
    ULONG value = 0, got = 0;
    const NTSTATUS s = BCryptGetProperty(handle, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &got, 0);
    if (status) *status = s;
    return value;
}

// An AES key whose object lives in storage owned by the test, as the cryptor keeps it.
class AesKey {
public:
    // Builds the import blob as a header followed directly by the raw key: 12 + 32 = 44 bytes for
    // a 256-bit key. The result is kept in status instead of being asserted here, so the test
    // decides what to expect.
    AesKey(void* alg, const Bytes& key) : storage_(UlongProperty(alg, BCRYPT_OBJECT_LENGTH)) {
        Bytes blob(sizeof(BCRYPT_KEY_DATA_BLOB_HEADER) + key.size());
        const BCRYPT_KEY_DATA_BLOB_HEADER header{BCRYPT_KEY_DATA_BLOB_MAGIC, BCRYPT_KEY_DATA_BLOB_VERSION1,
                                                 static_cast<ULONG>(key.size())};
        std::memcpy(blob.data(), &header, sizeof header);
        std::memcpy(blob.data() + sizeof header, key.data(), key.size());
        status = BCryptImportKey(alg, nullptr, BCRYPT_KEY_DATA_BLOB, &handle, storage_.data(),
                                 static_cast<ULONG>(storage_.size()), blob.data(), static_cast<ULONG>(blob.size()), 0);
    }
    // The handle is destroyed in the body, before storage_ is released as a member, because the
    // key object lives in that storage.
    ~AesKey() {
        if (handle) BCryptDestroyKey(handle);
    }
    // Taken by value because the property call wants a pointer to non-const bytes.
    NTSTATUS SetIv(Bytes iv) {
        return BCryptSetProperty(handle, BCRYPT_INITIALIZATION_VECTOR, iv.data(), static_cast<ULONG>(iv.size()), 0);
    }
    // Calls the function twice, first with a null output to learn the size, then for the data. The
    // size query must not move the chaining value, or results built from several calls would not
    // match a single pass.
    NTSTATUS Run(bool encrypt, Bytes in, Bytes* out, ULONG flags) {
        ULONG needed = 0;
        auto call = encrypt ? &BCryptEncrypt : &BCryptDecrypt;
        NTSTATUS s =
            call(handle, in.data(), static_cast<ULONG>(in.size()), nullptr, nullptr, 0, nullptr, 0, &needed, flags);
        if (!BCRYPT_SUCCESS(s)) return s;
        out->assign(needed, 0);
        ULONG produced = 0;
        s = call(handle, in.data(), static_cast<ULONG>(in.size()), nullptr, nullptr, 0, out->data(), needed, &produced,
                 flags);
        // Decryption may produce less than the size query said: 48 bytes ending in a full padding
        // block give 32 bytes of plaintext.
        out->resize(produced);
        return s;
    }

    BCRYPT_KEY_HANDLE handle = nullptr;
    NTSTATUS status;

private:
    // Holds the key object behind handle and must not be resized or freed while that handle is
    // open.
    std::vector<unsigned char> storage_;
};

// OpenSSL allocates the number because bn starts as null, so it is freed here. The bytes are
// big-endian without leading zeros, the form in which the key blob below takes them.
Bytes BnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes bytes(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return bytes;
}

// The first call has no output buffer and only sets size; the second fills a blob of that size.
Bytes DecodeRsa(LPCSTR type, const Bytes& der) {
    DWORD size = 0;
    EXPECT_TRUE(CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), 0, nullptr,
                                    nullptr, &size));
    Bytes blob(size);
    EXPECT_TRUE(CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), 0, nullptr,
                                    blob.data(), &size));
    return blob;
}

// Computed by OpenSSL directly, as a reference independent of the hash functions under test.
Bytes Sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

TEST(BcryptAes, ChainingValueCarriesOverBetweenCallsUntilTheIvIsSet) {
    Algorithm alg = Open(BCRYPT_AES_ALGORITHM);
    const Bytes key = RandomBytes(32), iv = RandomBytes(16), plain = RandomBytes(96);
    AesKey aes(alg.get(), key);
    ASSERT_EQ(STATUS_SUCCESS, aes.status);
    ASSERT_EQ(STATUS_SUCCESS, aes.SetIv(iv));

    Bytes first, second, third;
    // The 96 bytes go in as 32 without padding and 64 with it. The outputs are 32 and 80 bytes,
    // and joined they must equal the 112 bytes of one padded pass.
    ASSERT_EQ(STATUS_SUCCESS, aes.Run(true, Bytes(plain.begin(), plain.begin() + 32), &first, 0));
    ASSERT_EQ(STATUS_SUCCESS, aes.Run(true, Bytes(plain.begin() + 32, plain.end()), &second, BCRYPT_BLOCK_PADDING));
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(PxIpcTest::ReferenceAesCbc(true, key, iv, plain), first);

    // Without a new IV the next call continues the chain; with it, it starts over.
    Bytes continued, restarted;
    ASSERT_EQ(STATUS_SUCCESS, aes.Run(true, Bytes(plain.begin(), plain.begin() + 32), &continued, 0));
    // The plaintext is the same as in the first call, so a different result can only come from the
    // chaining value left by the calls before.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 32), continued);
    ASSERT_EQ(STATUS_SUCCESS, aes.SetIv(iv));
    ASSERT_EQ(STATUS_SUCCESS, aes.Run(true, Bytes(plain.begin(), plain.begin() + 32), &restarted, 0));
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 32), restarted);

    // Decryption chains the same way and strips the padding only when asked.
    ASSERT_EQ(STATUS_SUCCESS, aes.SetIv(iv));
    Bytes back, tail;
    // The cut at 64 differs from the one used to encrypt, which shows that any block boundary will
    // do. Only the last piece, 48 bytes, carries the padding flag.
    ASSERT_EQ(STATUS_SUCCESS, aes.Run(false, Bytes(first.begin(), first.begin() + 64), &back, 0));
    ASSERT_EQ(STATUS_SUCCESS, aes.Run(false, Bytes(first.begin() + 64, first.end()), &tail, BCRYPT_BLOCK_PADDING));
    back.insert(back.end(), tail.begin(), tail.end());
    EXPECT_EQ(plain, back);
}

TEST(BcryptAes, PaddingOnlyWhenAskedAndSizeQueries) {
    Algorithm alg = Open(BCRYPT_AES_ALGORITHM);
    AesKey aes(alg.get(), RandomBytes(32));
    ASSERT_EQ(STATUS_SUCCESS, aes.SetIv(RandomBytes(16)));
    // 17 is one byte over a block: refused without padding, rounded up to 32 with it. 16 bytes
    // need 32 with padding and exactly 16 without.
    Bytes in = RandomBytes(17);
    ULONG needed = 0;
    EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE,
              BCryptEncrypt(aes.handle, in.data(), 17, nullptr, nullptr, 0, nullptr, 0, &needed, 0));
    EXPECT_EQ(STATUS_SUCCESS,
              BCryptEncrypt(aes.handle, in.data(), 17, nullptr, nullptr, 0, nullptr, 0, &needed, BCRYPT_BLOCK_PADDING));
    EXPECT_EQ(32u, needed);
    EXPECT_EQ(STATUS_SUCCESS,
              BCryptEncrypt(aes.handle, in.data(), 16, nullptr, nullptr, 0, nullptr, 0, &needed, BCRYPT_BLOCK_PADDING));
    EXPECT_EQ(32u, needed);  // a full block of padding
    EXPECT_EQ(STATUS_SUCCESS, BCryptEncrypt(aes.handle, in.data(), 16, nullptr, nullptr, 0, nullptr, 0, &needed, 0));
    EXPECT_EQ(16u, needed);
    // One byte less than the 32 that 17 padded bytes need.
    Bytes out(31);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, BCryptEncrypt(aes.handle, in.data(), 17, nullptr, nullptr, 0, out.data(), 31,
                                                     &needed, BCRYPT_BLOCK_PADDING));

    // Decryption's size query is the input's length; the padding is known only afterwards.
    Bytes cipher(32);
    EXPECT_EQ(STATUS_SUCCESS, BCryptDecrypt(aes.handle, cipher.data(), 32, nullptr, nullptr, 0, nullptr, 0, &needed,
                                            BCRYPT_BLOCK_PADDING));
    EXPECT_EQ(32u, needed);
    EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE, BCryptDecrypt(aes.handle, cipher.data(), 31, nullptr, nullptr, 0, nullptr, 0,
                                                        &needed, BCRYPT_BLOCK_PADDING));

    // In place, as the cryptor's work buffer does.
    Bytes buffer = RandomBytes(32);
    const Bytes original = buffer;
    // The IV is set again before the decryption below, since encrypting has moved the chaining
    // value on. No padding is used, because a padded result would need 48 bytes and not fit the
    // 32-byte buffer.
    ASSERT_EQ(STATUS_SUCCESS, aes.SetIv(Bytes(16, 0)));
    ASSERT_EQ(STATUS_SUCCESS,
              BCryptEncrypt(aes.handle, buffer.data(), 32, nullptr, nullptr, 0, buffer.data(), 32, &needed, 0));
    ASSERT_EQ(STATUS_SUCCESS, aes.SetIv(Bytes(16, 0)));
    ASSERT_EQ(STATUS_SUCCESS,
              BCryptDecrypt(aes.handle, buffer.data(), 32, nullptr, nullptr, 0, buffer.data(), 32, &needed, 0));
    EXPECT_EQ(original, buffer);
}

TEST(BcryptAes, KeyImportAndProperties) {
    Algorithm alg = Open(BCRYPT_AES_ALGORITHM);
    EXPECT_EQ(16u, UlongProperty(alg.get(), BCRYPT_BLOCK_LENGTH));
    const ULONG objectLength = UlongProperty(alg.get(), BCRYPT_OBJECT_LENGTH);
    EXPECT_GT(objectLength, 0u);

    const std::wstring cbc = BCRYPT_CHAIN_MODE_CBC;
    auto mode = cbc;
    // The length is in bytes and includes the terminating null, hence size() + 1 characters times
    // sizeof(wchar_t).
    EXPECT_EQ(STATUS_SUCCESS, BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode.data()),
                                                static_cast<ULONG>((mode.size() + 1) * sizeof(wchar_t)), 0));
    std::wstring other = L"ChainingModeGCM";
    EXPECT_EQ(STATUS_NOT_SUPPORTED,
              BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(other.data()),
                                static_cast<ULONG>((other.size() + 1) * sizeof(wchar_t)), 0));
    NTSTATUS status;
    UlongProperty(alg.get(), L"NoSuchProperty", &status);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, status);

    AesKey aes(alg.get(), RandomBytes(32));
    ASSERT_EQ(STATUS_SUCCESS, aes.status);
    EXPECT_EQ(256u, UlongProperty(aes.handle, BCRYPT_KEY_STRENGTH));
    // An IV has to be exactly one block, so 15 bytes are refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, aes.SetIv(RandomBytes(15)));

    // Key data of a length AES does not have, a wrong magic, storage too small.
    const Bytes wrongLength(12 + 31, 0);
    BCRYPT_KEY_HANDLE key = nullptr;
    Bytes blob(44, 0);
    // The header's 31 agrees with the blob length of 43 (12 + 31) passed below, so the key length
    // itself is the only thing wrong.
    const BCRYPT_KEY_DATA_BLOB_HEADER header{BCRYPT_KEY_DATA_BLOB_MAGIC, BCRYPT_KEY_DATA_BLOB_VERSION1, 31};
    std::memcpy(blob.data(), &header, sizeof header);
    std::vector<unsigned char> storage(objectLength);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptImportKey(alg.get(), nullptr, BCRYPT_KEY_DATA_BLOB, &key, storage.data(),
                                                        objectLength, blob.data(), 43, 0));
    // Now the header and all 44 bytes are right, and only the key storage is one byte short.
    const BCRYPT_KEY_DATA_BLOB_HEADER good{BCRYPT_KEY_DATA_BLOB_MAGIC, BCRYPT_KEY_DATA_BLOB_VERSION1, 32};
    std::memcpy(blob.data(), &good, sizeof good);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, BCryptImportKey(alg.get(), nullptr, BCRYPT_KEY_DATA_BLOB, &key, storage.data(),
                                                       objectLength - 1, blob.data(), 44, 0));
    // Damages the first byte of the magic while lengths and storage are correct, so the refusal
    // must come from the magic.
    blob[0] = 'X';
    EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptImportKey(alg.get(), nullptr, BCRYPT_KEY_DATA_BLOB, &key, storage.data(),
                                                        objectLength, blob.data(), 44, 0));
    // None of the three failed imports may leave a handle behind.
    EXPECT_EQ(nullptr, key);
}

TEST(BcryptHash, Sha256InPiecesAndItsProperties) {
    Algorithm alg = Open(BCRYPT_SHA256_ALGORITHM);
    EXPECT_EQ(32u, UlongProperty(alg.get(), BCRYPT_HASH_LENGTH));
    std::vector<unsigned char> storage(UlongProperty(alg.get(), BCRYPT_OBJECT_LENGTH));
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              BCryptCreateHash(alg.get(), &hash, storage.data(), static_cast<ULONG>(storage.size()), nullptr, 0, 0));
    Bytes data = PxIpcTest::ToBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    // The 56 bytes are hashed as 10 and 46; the digest must not depend on where the data is cut.
    ASSERT_EQ(STATUS_SUCCESS, BCryptHashData(hash, data.data(), 10, 0));
    ASSERT_EQ(STATUS_SUCCESS, BCryptHashData(hash, data.data() + 10, static_cast<ULONG>(data.size() - 10), 0));
    Bytes digest(32);
    // A digest buffer of the wrong size is refused without finishing the hash, so the next call
    // with 32 bytes still succeeds.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptFinishHash(hash, digest.data(), 31, 0));
    ASSERT_EQ(STATUS_SUCCESS, BCryptFinishHash(hash, digest.data(), 32, 0));
    EXPECT_EQ(Sha256(data), digest);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptHashData(hash, data.data(), 1, 0));  // finished
    EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyHash(hash));
    EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptDestroyHash(hash));  // its storage is still ours, so this is safe
    EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptDestroyHash(nullptr));
}

TEST(BcryptRsa, BlobsImportAndAgreeWithOpenssl) {
    const auto& rsa = SharedRsaKey2048();
    Algorithm alg = Open(BCRYPT_RSA_ALGORITHM);
    const Bytes data = PxIpcTest::ToBytes("signed data");
    Bytes digest = Sha256(data);
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};

    Bytes publicBlob = DecodeRsa(CNG_RSA_PUBLIC_KEY_BLOB, rsa.PublicDer());
    BCRYPT_KEY_HANDLE publicKey = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_RSAPUBLIC_BLOB, &publicKey,
                                                  publicBlob.data(), static_cast<ULONG>(publicBlob.size()), 0));
    EXPECT_EQ(2048u, UlongProperty(publicKey, BCRYPT_KEY_STRENGTH));

    // Private key from the CryptoAPI blob, and from an "RSAPRIVATEBLOB" of e, n, p and q only.
    Bytes capiBlob = DecodeRsa(PKCS_RSA_PRIVATE_KEY, rsa.PrivateDer());
    BCRYPT_KEY_HANDLE capiKey = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, BCryptImportKeyPair(alg.get(), nullptr, LEGACY_RSAPRIVATE_BLOB, &capiKey, capiBlob.data(),
                                                  static_cast<ULONG>(capiBlob.size()), 0));
    // The numbers are read from the same OpenSSL key that signs the reference below, so both
    // imported private keys must behave exactly like it.
    const Bytes e = BnParam(rsa.Key(), OSSL_PKEY_PARAM_RSA_E), n = BnParam(rsa.Key(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes p = BnParam(rsa.Key(), OSSL_PKEY_PARAM_RSA_FACTOR1),
                q = BnParam(rsa.Key(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    const BCRYPT_RSAKEY_BLOB header{BCRYPT_RSAPRIVATE_MAGIC,      2048,
                                    static_cast<ULONG>(e.size()), static_cast<ULONG>(n.size()),
                                    static_cast<ULONG>(p.size()), static_cast<ULONG>(q.size())};
    Bytes primeBlob(sizeof header);
    std::memcpy(primeBlob.data(), &header, sizeof header);
    // The parts follow the header without gaps in the order e, n, p, q. The header gives only
    // their sizes, so another order would make the import read the wrong bytes as each number.
    for (const Bytes* part : {&e, &n, &p, &q}) primeBlob.insert(primeBlob.end(), part->begin(), part->end());
    BCRYPT_KEY_HANDLE primeKey = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_RSAPRIVATE_BLOB, &primeKey,
                                                  primeBlob.data(), static_cast<ULONG>(primeBlob.size()), 0));

    // PKCS #1 v1.5 signatures contain no random part, so both keys must reproduce these exact
    // bytes.
    const Bytes expected = rsa.Sign(data);
    for (BCRYPT_KEY_HANDLE key : {capiKey, primeKey}) {
        Bytes signature(256);
        ULONG length = 0;
        ASSERT_EQ(STATUS_SUCCESS,
                  BCryptSignHash(key, &padding, digest.data(), 32, signature.data(), 256, &length, BCRYPT_PAD_PKCS1));
        EXPECT_EQ(expected, signature);
        // RSA decryption's size query already reports the plaintext's length.
        const Bytes secret = RandomBytes(16);
        // This encryption is randomised, so the ciphertext cannot be compared; instead the size
        // query must find the 16 bytes of the secret inside a 256-byte block.
        Bytes cipher = rsa.Encrypt(secret);
        ULONG needed = 0;
        ASSERT_EQ(STATUS_SUCCESS,
                  BCryptDecrypt(key, cipher.data(), 256, nullptr, nullptr, 0, nullptr, 0, &needed, BCRYPT_PAD_PKCS1));
        EXPECT_EQ(16u, needed);
    }
    Bytes signature = expected;
    EXPECT_EQ(STATUS_SUCCESS,
              BCryptVerifySignature(publicKey, &padding, digest.data(), 32, signature.data(), 256, BCRYPT_PAD_PKCS1));
    // A single flipped bit must give the invalid-signature status, not a parameter error, since
    // all lengths are still right.
    signature[7] ^= 1;
    EXPECT_EQ(STATUS_INVALID_SIGNATURE,
              BCryptVerifySignature(publicKey, &padding, digest.data(), 32, signature.data(), 256, BCRYPT_PAD_PKCS1));
    // A public key neither signs nor decrypts.
    ULONG length = 0;
    // With a null buffer this is only a size query, and even that is refused for a public key.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              BCryptSignHash(publicKey, &padding, digest.data(), 32, nullptr, 0, &length, BCRYPT_PAD_PKCS1));

    // Primes that do not multiply to the modulus.
    Bytes badPrimes = primeBlob;
    // q comes last in the blob, so this changes one bit of its lowest byte. The number stays odd,
    // but p times q no longer gives n.
    badPrimes.back() ^= 0x02;
    BCRYPT_KEY_HANDLE bad = nullptr;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_RSAPRIVATE_BLOB, &bad,
                                                            badPrimes.data(), static_cast<ULONG>(badPrimes.size()), 0));
    // The blob is intact but declared as 100 bytes, far less than the sizes in its header add up
    // to.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_RSAPRIVATE_BLOB, &bad, primeBlob.data(), 100, 0));
    EXPECT_EQ(nullptr, bad);
    // The handle of an algorithm is not a key.
    EXPECT_EQ(STATUS_INVALID_HANDLE,
              BCryptSignHash(alg.get(), &padding, digest.data(), 32, nullptr, 0, &length, BCRYPT_PAD_PKCS1));

    // The keys are destroyed here, before alg closes the provider at the end of the test.
    for (BCRYPT_KEY_HANDLE key : {publicKey, capiKey, primeKey}) EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyKey(key));
}

// One key handle serves every request thread: good and damaged signatures verified at the same
// time on it each get their own answer, also after a refusal.
TEST(BcryptRsa, OneKeyVerifiesFromManyThreadsAtOnce) {
    const auto& rsa = SharedRsaKey2048();
    Algorithm alg = Open(BCRYPT_RSA_ALGORITHM);
    Bytes publicBlob = DecodeRsa(CNG_RSA_PUBLIC_KEY_BLOB, rsa.PublicDer());
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, publicBlob.data(),
                                                  static_cast<ULONG>(publicBlob.size()), 0));
    const Bytes data = PxIpcTest::ToBytes("verified from many threads");
    const Bytes digest = Sha256(data);
    const Bytes good = rsa.Sign(data);
    Bytes damaged = good;
    damaged[100] ^= 0x10;

    // Each thread adds only to its own element, so the counters need no lock.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
            for (size_t i = 0; i < 50; ++i) {
                // Good and damaged signatures alternate in each thread, and neighbouring threads
                // start on opposite ones: thread 0 begins with a good one, thread 1 with a damaged
                // one. Each thread checks 25 of both.
                const bool sound = (t + i) % 2 == 0;
                // Fresh copies in every round, since the call takes pointers to non-const bytes
                // and the originals are shared by all threads.
                Bytes hash = digest, signature = sound ? good : damaged;
                const NTSTATUS status =
                    BCryptVerifySignature(key, &padding, hash.data(), 32, signature.data(), 256, BCRYPT_PAD_PKCS1);
                // The comparison adds 1 for an unexpected status and 0 otherwise.
                wrong[t] += status != (sound ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE);
            }
        });
    }
    // All threads must be done before the counters are read and the shared key is destroyed.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::vector<int>(wrong.size(), 0), wrong);
    EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyKey(key));
}

TEST(BcryptStatusTexts, NtdllModuleCarriesTheStatusTexts) {
    HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
    ASSERT_NE(nullptr, ntdll);
    wchar_t* text = nullptr;
    // With the allocate flag the function stores the address of a new buffer in text, which is why
    // the address of the pointer is passed and LocalFree releases it afterwards.
    ASSERT_NE(0u, FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE, ntdll,
                                 static_cast<DWORD>(STATUS_INVALID_SIGNATURE), 0x400, reinterpret_cast<LPWSTR>(&text),
                                 0, nullptr));
    EXPECT_EQ(std::wstring(L"The signature does not match the data.\n"), text);
    LocalFree(text);
    // A code without a text gives 0 characters.
    EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE, ntdll, 0xC0001234u,
                                 0x400, reinterpret_cast<LPWSTR>(&text), 0, nullptr));
}
