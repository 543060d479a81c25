#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvanta::PellixServices {

// The library's cryptographic service: RSA (PKCS #1 v1.5) encryption and SHA-256 signatures,
// AES-256-CBC and SHA-256 digests. Every operation reports failure by its result and keeps the
// reason for GetLastErrorText; none throws for bad input. Implementations need not be safe for
// concurrent use: shared instances are wrapped in SafeCryptor.
class ICryptor {
public:
    virtual ~ICryptor() = default;

    // RSA key size in bytes.
    virtual size_t GetKeySize() = 0;

    // Signs the SHA-256 digest of the data; the signature is written least significant byte
    // first.
    virtual bool SignMessage(const uint8_t* data, size_t dataLength, uint8_t* signature, size_t capacity,
                             size_t* signatureLength) = 0;

    // byteOrder 0: the signature comes least significant byte first (as SignMessage writes
    // it and as products send it); any other value: in PKCS #1 octet order.
    virtual bool VerifyMessage(const uint8_t* data, size_t dataLength, const uint8_t* signature, size_t signatureLength,
                               int32_t byteOrder) = 0;

    virtual bool EncryptRSA(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength) = 0;
    virtual bool DecryptRSA(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength) = 0;

    // The four machine-word arguments are reserved; no implementation reads them.
    // ivMode 1: the whole input is one CBC message from the key's IV; any other value: every
    // 512-byte input chunk starts from the IV anew (the forms without ivMode pass 0).
    virtual bool EncryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                            uintptr_t reserved4, int32_t ivMode) = 0;
    virtual bool EncryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                            uintptr_t reserved4) = 0;
    virtual bool DecryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                            uintptr_t reserved4, int32_t ivMode) = 0;
    virtual bool DecryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                            uintptr_t reserved4) = 0;

    // Replaces the AES key; the texts are base64, of the raw key and IV or (encrypted) of
    // their RSA ciphertexts under the cryptor's own key pair.
    virtual bool SetAESKey(const std::string& keyText, const std::string& ivText, bool encrypted) = 0;

    // Writes the SHA-256 digest as 64 lower-case hexadecimal characters, with a terminator
    // only when *capacity exceeds 64.
    virtual bool HashMessage(const uint8_t* data, size_t dataLength, char* output, const size_t* capacity) = 0;

    // The last failure's text in UTF-8.
    virtual std::string GetLastErrorText() = 0;
    // With a null buffer: the text's length in wide characters. Otherwise copies the UTF-8
    // text with its terminator and returns its length in bytes, or 0 (and an empty text)
    // when it does not fit.
    virtual uint32_t GetLastErrorText(char* buffer, size_t size) = 0;
};

}  // namespace Corvanta::PellixServices
