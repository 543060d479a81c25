#include "security/win_cryptor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "foundation/system_utils.h"
#include "foundation/text_utils.h"
#include "platform/win_module.h"
#include "security/win_cryptor_texts.h"

using namespace WinCryptorText;
using Corvanta::StdUtil::CopyToBuffer;
using Corvanta::StdUtil::GetModuleErrorMessage;
using Corvanta::StdUtil::GetSystemErrorMessage;
using Corvanta::StdUtil::ReverseBytes;
using Corvanta::StdUtil::WideToUtf8;

namespace {

constexpr size_t kMaxPlatformCount = std::numeric_limits<ULONG>::max();
constexpr const wchar_t* kNtdllFileName = L"NTDLL.DLL";

// A PKCS #1 v1.5 signature over SHA-256.
BCRYPT_PKCS1_PADDING_INFO Sha256Padding() {
    return BCRYPT_PKCS1_PADDING_INFO{BCRYPT_SHA256_ALGORITHM};
}

}  // namespace

WinCryptor::WinCryptor(const std::string& privateKeyText, const std::string& publicKeyText,
                       const std::string& aesKeyText, const std::string& aesIvText, size_t keySizeBits,
                       bool aesKeyEncrypted)
    : keyBits(keySizeBits) {
    const UINT directoryLength = GetSystemDirectoryW(nullptr, 0);
    if (directoryLength != 0) {
        std::wstring directory(directoryLength, L'\0');
        const UINT written = GetSystemDirectoryW(directory.data(), directoryLength);
        if (written != 0 && written < directoryLength) {
            directory.resize(written);
            ntdllModule = GetModuleHandleW((directory + L"\\" + kNtdllFileName).c_str());
        }
    }

    std::wstring error;
    auto fail = [this, &error](const wchar_t* prefix) {
        lastError = prefix + error;
        constructionFailures.push_back(lastError);
    };
    size_t bits = 0;
    if (!privateKeyText.empty()) {
        if (ImportKey(privateKeyText, true, &privateKey, &bits, &error))
            keyBits = bits;
        else
            fail(kImportPrivateKeyFailed);
    }
    if (!publicKeyText.empty() && !ImportKey(publicKeyText, false, &publicKey, &bits, &error)) {
        fail(kImportPublicKeyFailed);
    }
    // After the private key: an encrypted AES key and IV are decrypted with it.
    if (!aesKeyText.empty() && !ImportAESKey(aesKeyText, aesIvText, &aesKey, &error, aesKeyEncrypted)) {
        fail(kImportAesKeyFailed);
    }
}

WinCryptor::~WinCryptor() {
    if (publicKey) BCryptDestroyKey(publicKey);
    if (privateKey) BCryptDestroyKey(privateKey);
    if (rsaProvider) BCryptCloseAlgorithmProvider(rsaProvider, 0);
    if (aesKey) BCryptDestroyKey(aesKey);
    aesKeyObject.reset();  // only after the key that lives in it
    if (aesProvider) BCryptCloseAlgorithmProvider(aesProvider, 0);
    if (hashProvider) BCryptCloseAlgorithmProvider(hashProvider, 0);
}

size_t WinCryptor::GetKeySize() {
    return keyBits / 8;
}

std::wstring WinCryptor::FormatStatusHex(uint32_t value) const {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

std::wstring WinCryptor::StatusError(const wchar_t* prefix, NTSTATUS status) const {
    return prefix + FormatStatusHex(static_cast<uint32_t>(status)) + L": " +
           GetModuleErrorMessage(static_cast<DWORD>(status), ntdllModule);
}

std::wstring WinCryptor::Win32Error(const wchar_t* prefix, DWORD error) const {
    return prefix + FormatStatusHex(error) + L": " + GetSystemErrorMessage(error);
}

bool WinCryptor::Digest(const uint8_t* data, size_t dataLength, std::unique_ptr<uint8_t[]>* digest, ULONG* digestLength,
                        const wchar_t* allocationText) {
    BCRYPT_HASH_HANDLE rawHash = nullptr;
    std::shared_ptr<uint8_t[]> hashObject;
    if (!CreateHashObject(&rawHash, &hashObject)) {
        lastError = kHashObjectNull;
        return false;
    }
    // Declared after its storage, so the handle goes first.
    const std::shared_ptr<void> hash(rawHash, DestroyHashHandle);

    // The platform counts in 32 bits; longer data is fed in pieces.
    size_t offset = 0;
    do {
        const size_t piece = std::min(dataLength - offset, kMaxPlatformCount);
        const NTSTATUS status = BCryptHashData(hash.get(), const_cast<PUCHAR>(data ? data + offset : nullptr),
                                               static_cast<ULONG>(piece), 0);
        if (!BCRYPT_SUCCESS(status)) {
            lastError = StatusError(kHashDataFailed, status);
            return false;
        }
        offset += piece;
    } while (offset < dataLength);

    ULONG length = 0;
    ULONG got = 0;
    NTSTATUS status =
        BCryptGetProperty(hashProvider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(kGetPropertyFailed, status);
        return false;
    }
    digest->reset(new (std::nothrow) uint8_t[length]);
    if (!*digest) {
        lastError = allocationText;
        return false;
    }
    status = BCryptFinishHash(hash.get(), digest->get(), length, 0);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(kFinishHashFailed, status);
        return false;
    }
    *digestLength = length;
    return true;
}

bool WinCryptor::SignMessage(const uint8_t* data, size_t dataLength, uint8_t* signature, size_t capacity,
                             size_t* signatureLength) {
    if (!signatureLength) {
        lastError = kInvalidArgument;
        return false;
    }
    *signatureLength = 0;
    if (!data || !signature || capacity == 0) {
        lastError = kInvalidArgument;
        return false;
    }
    if (!privateKey) {
        lastError = kPrivateKeyNull;
        return false;
    }
    std::unique_ptr<uint8_t[]> digest;
    ULONG digestLength = 0;
    if (!Digest(data, dataLength, &digest, &digestLength, kSignDigestAllocation)) return false;

    BCRYPT_PKCS1_PADDING_INFO padding = Sha256Padding();
    ULONG size = 0;
    NTSTATUS status =
        BCryptSignHash(privateKey, &padding, digest.get(), digestLength, nullptr, 0, &size, BCRYPT_PAD_PKCS1);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(kSignHashFailed, status);
        return false;
    }
    std::unique_ptr<uint8_t[]> produced(new (std::nothrow) uint8_t[size]);
    if (!produced) {
        lastError = kSignatureAllocation;
        return false;
    }
    status =
        BCryptSignHash(privateKey, &padding, digest.get(), digestLength, produced.get(), size, &size, BCRYPT_PAD_PKCS1);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(kSignHashFailed, status);
        return false;
    }
    if (capacity < size) {
        lastError = kInsufficientBufferSize;
        return false;
    }
    std::memset(signature, 0, capacity);
    std::memcpy(signature, produced.get(), size);
    *signatureLength = size;
    ReverseBytes(signature, size);  // products expect the least significant byte first
    return true;
}

bool WinCryptor::VerifyMessage(const uint8_t* data, size_t dataLength, const uint8_t* signature, size_t signatureLength,
                               int32_t byteOrder) {
    if (!data || !signature || signatureLength == 0 || signatureLength > kMaxPlatformCount) {
        lastError = kInvalidArgument;
        return false;
    }
    if (!publicKey) {
        lastError = kPublicKeyNull;
        return false;
    }
    std::unique_ptr<uint8_t[]> digest;
    ULONG digestLength = 0;
    if (!Digest(data, dataLength, &digest, &digestLength, kVerifyAllocation)) return false;

    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[signatureLength]);
    if (!copy) {
        lastError = kVerifyAllocation;
        return false;
    }
    std::memcpy(copy.get(), signature, signatureLength);
    if (byteOrder == 0) ReverseBytes(copy.get(), signatureLength);

    BCRYPT_PKCS1_PADDING_INFO padding = Sha256Padding();
    const NTSTATUS status = BCryptVerifySignature(publicKey, &padding, digest.get(), digestLength, copy.get(),
                                                  static_cast<ULONG>(signatureLength), BCRYPT_PAD_PKCS1);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(kVerifySignatureFailed, status);
        return false;
    }
    return true;
}

bool WinCryptor::RsaOperation(BCRYPT_KEY_HANDLE key, CipherPlatformCall call, const wchar_t* keyNullText,
                              const wchar_t* failedText, const wchar_t* insufficientText, const uint8_t* input,
                              size_t inputLength, uint8_t* output, size_t capacity, size_t* outputLength) {
    if (!input || !output || inputLength == 0 || capacity == 0 || !outputLength || inputLength > kMaxPlatformCount) {
        lastError = kInvalidArgument;
        return false;
    }
    if (!key) {
        lastError = keyNullText;
        return false;
    }
    *outputLength = 0;
    ULONG needed = 0;
    NTSTATUS status = call(key, const_cast<PUCHAR>(input), static_cast<ULONG>(inputLength), nullptr, nullptr, 0,
                           nullptr, 0, &needed, BCRYPT_PAD_PKCS1);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(failedText, status);
        return false;
    }
    if (capacity < needed) {
        lastError = insufficientText;
        return false;
    }
    std::memset(output, 0, capacity);
    ULONG written = 0;
    status = call(key, const_cast<PUCHAR>(input), static_cast<ULONG>(inputLength), nullptr, nullptr, 0, output, needed,
                  &written, BCRYPT_PAD_PKCS1);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(failedText, status);
        return false;
    }
    *outputLength = written;
    return true;
}

bool WinCryptor::EncryptRSA(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength) {
    return RsaOperation(publicKey, &BCryptEncrypt, kPublicKeyNull, kEncryptFailed, kEncryptInsufficient, input,
                        inputLength, output, capacity, outputLength);
}

bool WinCryptor::DecryptRSA(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength) {
    return RsaOperation(privateKey, &BCryptDecrypt, kPrivateKeyNull, kDecryptFailed, kDecryptInsufficient, input,
                        inputLength, output, capacity, outputLength);
}

std::string WinCryptor::GetLastErrorText() {
    return WideToUtf8(lastError);
}

uint32_t WinCryptor::GetLastErrorText(char* buffer, size_t size) {
    if (!buffer) return static_cast<uint32_t>(lastError.size());
    if (size != 0) std::memset(buffer, 0, size);
    return static_cast<uint32_t>(CopyToBuffer(buffer, size, WideToUtf8(lastError).c_str()));
}

void DestroyHashHandle(BCRYPT_HASH_HANDLE hash) {
    if (hash) BCryptDestroyHash(hash);
}
