#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "security/icryptor.h"

namespace Corvanta::PellixServices {

// Serialises every call on a cryptor that is not itself safe for concurrent use. The mutex is
// recursive so that a call made from inside another on the same thread does not deadlock.
class SafeCryptor : public ICryptor {
public:
    explicit SafeCryptor(std::shared_ptr<ICryptor> inner);
    ~SafeCryptor() override;

    SafeCryptor(const SafeCryptor&) = delete;
    SafeCryptor& operator=(const SafeCryptor&) = delete;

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

private:
    std::shared_ptr<ICryptor> inner_;
    std::recursive_mutex mutex_;
};

}  // namespace Corvanta::PellixServices
