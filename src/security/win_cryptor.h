#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bcrypt.h"
#include "platform/win_types.h"
#include "security/icryptor.h"

// The cryptor over CNG: one RSA key pair (PKCS #1 v1.5 encryption, SHA-256 signatures), one
// AES-256-CBC key with its IV, and the text of the last failure. Not safe for concurrent use:
// share it only behind SafeCryptor.
class WinCryptor : public Corvanta::PellixServices::ICryptor {
public:
    // Key texts are base64 or PEM of PKCS #1 DER; the AES texts are base64 of the raw key and
    // IV or, when aesKeyEncrypted, of their RSA ciphertexts under this key pair. Never fails:
    // a key that does not import stays null and leaves its reason in the last-error text.
    WinCryptor(const std::string& privateKeyText, const std::string& publicKeyText, const std::string& aesKeyText,
               const std::string& aesIvText, size_t keySizeBits, bool aesKeyEncrypted);
    ~WinCryptor() override;

    WinCryptor(const WinCryptor&) = delete;
    WinCryptor& operator=(const WinCryptor&) = delete;

    size_t GetKeySize() override;
    bool SignMessage(const uint8_t* data, size_t dataLength, uint8_t* signature, size_t capacity,
                     size_t* signatureLength) override;
    bool VerifyMessage(const uint8_t* data, size_t dataLength, const uint8_t* signature, size_t signatureLength,
                       int32_t byteOrder) override;
    bool EncryptRSA(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                    size_t* outputLength) override;
    bool DecryptRSA(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                    size_t* outputLength) override;
    bool EncryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity, size_t* outputLength,
                    uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3, uintptr_t reserved4,
                    int32_t ivMode) override;
    bool EncryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity, size_t* outputLength,
                    uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3, uintptr_t reserved4) override;
    bool DecryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity, size_t* outputLength,
                    uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3, uintptr_t reserved4,
                    int32_t ivMode) override;
    bool DecryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity, size_t* outputLength,
                    uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3, uintptr_t reserved4) override;
    bool SetAESKey(const std::string& keyText, const std::string& ivText, bool encrypted) override;
    bool HashMessage(const uint8_t* data, size_t dataLength, char* output, const size_t* capacity) override;
    std::string GetLastErrorText() override;
    uint32_t GetLastErrorText(char* buffer, size_t size) override;

    // The text of each construction step that failed, in order; the last-error text keeps only
    // the last of them.
    const std::vector<std::wstring>& ConstructionFailures() const { return constructionFailures; }
    // Whether both halves of the RSA key pair imported.
    bool HasKeyPair() const { return privateKey && publicKey; }

    // Lower-case hexadecimal without prefix or leading zeros (0xC000000D gives "c000000d").
    std::wstring FormatStatusHex(uint32_t value) const;

    // Turns a PKCS #1 RSAPrivateKey (DER) into an "RSAPRIVATEBLOB". False for input that is
    // not a SEQUENCE (no text) or does not parse (text in the last error).
    bool Pkcs1DerToBcryptBlob(const uint8_t* der, size_t derLength, std::vector<uint8_t>& blob);

private:
    bool ImportKey(const std::string& keyText, bool isPrivate, BCRYPT_KEY_HANDLE* key, size_t* bits,
                   std::wstring* error);
    bool DecodeKeyText(const char* text, uint32_t length, uint32_t flags, std::shared_ptr<uint8_t[]>* bytes,
                       uint32_t* byteCount);
    void Asn1ReadInteger(const uint8_t* der, size_t derLength, size_t* position, std::vector<uint8_t>* value);

    bool ImportAESKey(const std::string& keyText, const std::string& ivText, BCRYPT_KEY_HANDLE* key,
                      std::wstring* error, bool encrypted);
    bool CreateHashObject(BCRYPT_HASH_HANDLE* hash, std::shared_ptr<uint8_t[]>* storage);

    using CipherPlatformCall = NTSTATUS (*)(BCRYPT_KEY_HANDLE, PUCHAR, ULONG, void*, PUCHAR, ULONG, PUCHAR, ULONG,
                                            ULONG*, ULONG);
    // What sets AES encryption and decryption apart: the platform call, the IV-reset state of
    // that direction and its error texts.
    struct AesDirection {
        CipherPlatformCall call;
        std::mutex& mutex;
        bool& resetPending;
        const wchar_t* sizeFailedText;
        const wchar_t* failedText;
        const wchar_t* allocationText;
    };
    // Encrypts or decrypts one chunk in place; the buffer is wiped and then holds the result.
    bool TransformBlockAES(const AesDirection& direction, uint8_t* buffer, uint32_t length, size_t capacity,
                           size_t* outputLength, bool final, int32_t ivMode);
    bool EndsInChainedPaddingBlock(const uint8_t* input, size_t inputLength);
    bool ResetChainForChunk(std::mutex& mutex, bool& resetPending, bool final, int32_t ivMode);
    void RestoreResetPending(std::mutex& mutex, bool& resetPending);

    // EncryptRSA and DecryptRSA, which differ only in key, platform call and texts.
    bool RsaOperation(BCRYPT_KEY_HANDLE key, CipherPlatformCall call, const wchar_t* keyNullText,
                      const wchar_t* failedText, const wchar_t* insufficientText, const uint8_t* input,
                      size_t inputLength, uint8_t* output, size_t capacity, size_t* outputLength);

    // SHA-256 of the data into a new digest buffer; allocationText names the caller when
    // the buffer cannot be had.
    bool Digest(const uint8_t* data, size_t dataLength, std::unique_ptr<uint8_t[]>* digest, ULONG* digestLength,
                const wchar_t* allocationText);

    // prefix (ending in "0x") + status in hex + ": " + the status's text.
    std::wstring StatusError(const wchar_t* prefix, NTSTATUS status) const;
    std::wstring Win32Error(const wchar_t* prefix, DWORD error) const;

    BCRYPT_ALG_HANDLE rsaProvider = nullptr;
    BCRYPT_KEY_HANDLE privateKey = nullptr;
    BCRYPT_KEY_HANDLE publicKey = nullptr;
    BCRYPT_ALG_HANDLE aesProvider = nullptr;
    BCRYPT_KEY_HANDLE aesKey = nullptr;
    uint8_t iv[16] = {};
    uint32_t ivLength = 0;
    std::shared_ptr<uint8_t[]> aesKeyObject;
    BCRYPT_ALG_HANDLE hashProvider = nullptr;
    size_t keyBits = 0;
    std::wstring lastError;
    std::vector<std::wstring> constructionFailures;
    HMODULE ntdllModule = nullptr;
    std::mutex decryptMutex;
    bool decryptIvResetPending = true;
    std::mutex encryptMutex;
    bool encryptIvResetPending = true;
};

// Deleter of a shared pointer that owns a CNG hash handle.
void DestroyHashHandle(BCRYPT_HASH_HANDLE hash);

// A checked copy of one part of a key blob; throws std::runtime_error naming the part when
// the destination is missing or too small.
void CopyBlobPart(uint8_t* destination, size_t destinationSize, const void* source, size_t count, const char* partName);
