#include "security/safe_cryptor.h"

#include <stdexcept>
#include <utility>

namespace Corvanta::PellixServices {

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
}

SafeCryptor::SafeCryptor(std::shared_ptr<ICryptor> inner) : inner_(std::move(inner)) {
    // Every slot dereferences the inner cryptor; an empty one would only fail later, on a
    // request thread.
    if (!inner_) throw std::invalid_argument("SafeCryptor needs an inner cryptor");
}

SafeCryptor::~SafeCryptor() = default;

size_t SafeCryptor::GetKeySize() {
    Lock lock(mutex_);
    return inner_->GetKeySize();
}

bool SafeCryptor::SignMessage(const uint8_t* data, size_t dataLength, uint8_t* signature, size_t capacity,
                              size_t* signatureLength) {
    Lock lock(mutex_);
    return inner_->SignMessage(data, dataLength, signature, capacity, signatureLength);
}

bool SafeCryptor::VerifyMessage(const uint8_t* data, size_t dataLength, const uint8_t* signature,
                                size_t signatureLength, int32_t byteOrder) {
    Lock lock(mutex_);
    return inner_->VerifyMessage(data, dataLength, signature, signatureLength, byteOrder);
}

bool SafeCryptor::EncryptRSA(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                             size_t* outputLength) {
    Lock lock(mutex_);
    return inner_->EncryptRSA(input, inputLength, output, capacity, outputLength);
}

bool SafeCryptor::DecryptRSA(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                             size_t* outputLength) {
    Lock lock(mutex_);
    return inner_->DecryptRSA(input, inputLength, output, capacity, outputLength);
}

bool SafeCryptor::EncryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                             size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                             uintptr_t reserved4, int32_t ivMode) {
    Lock lock(mutex_);
    return inner_->EncryptAES(input, inputLength, output, capacity, outputLength, reserved1, reserved2, reserved3,
                              reserved4, ivMode);
}

bool SafeCryptor::EncryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                             size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                             uintptr_t reserved4) {
    Lock lock(mutex_);
    return inner_->EncryptAES(input, inputLength, output, capacity, outputLength, reserved1, reserved2, reserved3,
                              reserved4);
}

bool SafeCryptor::DecryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                             size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                             uintptr_t reserved4, int32_t ivMode) {
    Lock lock(mutex_);
    return inner_->DecryptAES(input, inputLength, output, capacity, outputLength, reserved1, reserved2, reserved3,
                              reserved4, ivMode);
}

bool SafeCryptor::DecryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                             size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                             uintptr_t reserved4) {
    Lock lock(mutex_);
    return inner_->DecryptAES(input, inputLength, output, capacity, outputLength, reserved1, reserved2, reserved3,
                              reserved4);
}

bool SafeCryptor::SetAESKey(const std::string& keyText, const std::string& ivText, bool encrypted) {
    Lock lock(mutex_);
    return inner_->SetAESKey(keyText, ivText, encrypted);
}

bool SafeCryptor::HashMessage(const uint8_t* data, size_t dataLength, char* output, const size_t* capacity) {
    Lock lock(mutex_);
    return inner_->HashMessage(data, dataLength, output, capacity);
}

std::string SafeCryptor::GetLastErrorText() {
    Lock lock(mutex_);
    return inner_->GetLastErrorText();
}

uint32_t SafeCryptor::GetLastErrorText(char* buffer, size_t size) {
    Lock lock(mutex_);
    return inner_->GetLastErrorText(buffer, size);
}

}  // namespace Corvanta::PellixServices
