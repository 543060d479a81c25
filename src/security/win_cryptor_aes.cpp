#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <string>

#include "foundation/text_utils.h"
#include "platform/crypt32.h"
#include "security/win_cryptor.h"
#include "security/win_cryptor_texts.h"

using namespace WinCryptorText;

namespace {

constexpr size_t kAesKeyBytes = 32;
constexpr size_t kAesIvBytes = 16;
constexpr size_t kAesBlockBytes = 16;
constexpr size_t kChunkBytes = 512;
constexpr size_t kWorkBufferBytes = 1024;
constexpr int32_t kWholeMessageIvMode = 1;

struct KeyDataBlob {
    BCRYPT_KEY_DATA_BLOB_HEADER header;
    uint8_t key[kAesKeyBytes];
};
static_assert(sizeof(KeyDataBlob) == 44);

bool TooLongForPlatform(const std::string& text) {
    return text.size() > std::numeric_limits<ULONG>::max();
}

// Why a call without a key failed: the last failure, without the prefix that an earlier such
// call put before it, so that repeated calls do not pile prefixes up.
std::wstring KeyNullCause(const std::wstring& lastError) {
    for (const wchar_t* prefix : {kEncryptKeyNull, kDecryptKeyNull}) {
        if (lastError.starts_with(prefix)) return lastError.substr(std::wcslen(prefix));
    }
    return lastError;
}

// Runs `transform(work, chunk, final, &produced)` over the input chunk by chunk, each
// chunk copied into a zeroed work buffer that is wiped afterwards, and appends what it
// produces to the output. `chunkAt(offset)` gives the length of the chunk at that offset.
// False when a chunk fails, or with `insufficient` as the error when the output cannot hold
// the result.
template <typename ChunkAt, typename Transform>
bool TransformInChunks(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity, size_t& written,
                       std::wstring& lastError, const wchar_t* insufficient, ChunkAt chunkAt, Transform transform) {
    size_t offset = 0;
    written = 0;
    bool ok = true;
    while (ok) {
        const size_t chunk = chunkAt(offset);
        const bool final = offset + chunk == inputLength;
        uint8_t work[kWorkBufferBytes] = {};
        std::memcpy(work, input + offset, chunk);
        size_t produced = 0;
        ok = transform(work, chunk, final, &produced);
        if (ok && written + produced > capacity) {
            lastError = insufficient;
            ok = false;
        }
        if (ok) {
            std::memcpy(output + written, work, produced);
            written += produced;
            offset += chunk;
        }
        std::memset(work, 0, sizeof work);
        if (ok && final) break;
    }
    return ok;
}

}  // namespace

bool WinCryptor::ImportAESKey(const std::string& keyText, const std::string& ivText, BCRYPT_KEY_HANDLE* key,
                              std::wstring* error, bool encrypted) {
    if (keyText.empty()) return false;
    *key = nullptr;
    error->clear();
    uint8_t localKey[kAesKeyBytes] = {};
    uint8_t localIv[kAesIvBytes] = {};
    struct Wipe {
        uint8_t* key;
        uint8_t* iv;
        ~Wipe() {
            std::memset(key, 0, kAesKeyBytes);
            std::memset(iv, 0, kAesIvBytes);
        }
    } wipe{localKey, localIv};

    // Decodes one base64 text; a text beyond the platform's 32-bit count fails like bad base64.
    auto decode = [this](const std::string& text, std::shared_ptr<uint8_t[]>* bytes, uint32_t* count) {
        if (TooLongForPlatform(text)) {
            lastError = kKeyTextTooLarge;
            return false;
        }
        return DecodeKeyText(text.c_str(), static_cast<uint32_t>(text.size()), CRYPT_STRING_BASE64, bytes, count);
    };
    std::shared_ptr<uint8_t[]> bytes;
    uint32_t count = 0;
    if (encrypted) {
        size_t length = 0;
        if (!decode(keyText, &bytes, &count)) {
            *error = kParseAesKey + lastError;
            return false;
        }
        if (!DecryptRSA(bytes.get(), count, localKey, kAesKeyBytes, &length)) {
            *error = kImportAesKeyFailed + lastError;
            return false;
        }
        if (length != kAesKeyBytes) {
            *error = kAesKeyLength + std::to_wstring(kAesKeyBytes) + kActualKeyLength + std::to_wstring(length);
            return false;
        }
        if (!decode(ivText, &bytes, &count)) {
            *error = kParseAesIv + lastError;
            return false;
        }
        if (!DecryptRSA(bytes.get(), count, localIv, kAesIvBytes, &length)) {
            *error = kImportAesKeyFailed + lastError;
            return false;
        }
        if (length != kAesIvBytes) {
            *error = kAesIvKeyLength + std::to_wstring(kAesIvBytes) + kActualKeyLength + std::to_wstring(length);
            return false;
        }
    } else {
        if (!decode(keyText, &bytes, &count)) {
            *error = kParsePlainAesKey + lastError;
            return false;
        }
        if (count != kAesKeyBytes) {
            *error = kAesKeyLength + std::to_wstring(kAesKeyBytes) + kActualDecodedLength + std::to_wstring(count);
            return false;
        }
        std::memcpy(localKey, bytes.get(), kAesKeyBytes);
        std::memset(bytes.get(), 0, count);
        if (!decode(ivText, &bytes, &count)) {
            *error = kParsePlainAesIv + lastError;
            return false;
        }
        if (count != kAesIvBytes) {
            *error = kAesIvLength + std::to_wstring(kAesIvBytes) + kActualDecodedLength + std::to_wstring(count);
            return false;
        }
        std::memcpy(localIv, bytes.get(), kAesIvBytes);
    }
    if (bytes) std::memset(bytes.get(), 0, count);

    NTSTATUS status = STATUS_SUCCESS;
    if (!aesProvider) {
        status = BCryptOpenAlgorithmProvider(&aesProvider, BCRYPT_AES_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) {
            aesProvider = nullptr;
            *error = StatusError(kImportAesStatus, status);
            return false;
        }
    }
    ULONG objectLength = 0;
    ULONG got = 0;
    status = BCryptGetProperty(aesProvider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                               sizeof objectLength, &got, 0);
    if (!BCRYPT_SUCCESS(status)) {
        *error = StatusError(kImportAesStatus, status);
        return false;
    }
    std::shared_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[objectLength]);
    if (!storage) {
        *error = kImportAesAllocation;
        return false;
    }
    aesKeyObject = std::move(storage);

    ULONG blockLength = 0;
    status = BCryptGetProperty(aesProvider, BCRYPT_BLOCK_LENGTH, reinterpret_cast<PUCHAR>(&blockLength),
                               sizeof blockLength, &got, 0);
    if (!BCRYPT_SUCCESS(status)) {
        *error = StatusError(kImportAesStatus, status);
        return false;
    }
    if (blockLength > kAesIvBytes) {
        *error = kBlockLongerThanIv;
        return false;
    }
    std::memcpy(iv, localIv, blockLength);
    ivLength = blockLength;

    status = BCryptSetProperty(aesProvider, BCRYPT_CHAINING_MODE,
                               reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                               static_cast<ULONG>((std::wcslen(BCRYPT_CHAIN_MODE_CBC) + 1) * sizeof(wchar_t)), 0);
    if (!BCRYPT_SUCCESS(status)) {
        *error = StatusError(kImportAesStatus, status);
        return false;
    }

    KeyDataBlob blob{{BCRYPT_KEY_DATA_BLOB_MAGIC, BCRYPT_KEY_DATA_BLOB_VERSION1, kAesKeyBytes}, {}};
    std::memcpy(blob.key, localKey, kAesKeyBytes);
    status = BCryptImportKey(aesProvider, nullptr, BCRYPT_KEY_DATA_BLOB, key, aesKeyObject.get(), objectLength,
                             reinterpret_cast<PUCHAR>(&blob), sizeof blob, 0);
    std::memset(&blob, 0, sizeof blob);
    if (!BCRYPT_SUCCESS(status)) {
        *key = nullptr;
        *error = StatusError(kImportAesStatus, status);
        return false;
    }
    status = BCryptSetProperty(*key, BCRYPT_INITIALIZATION_VECTOR, iv, ivLength, 0);
    if (!BCRYPT_SUCCESS(status)) {
        BCryptDestroyKey(*key);
        *key = nullptr;
        *error = StatusError(kImportAesStatus, status);
        return false;
    }
    return true;
}

bool WinCryptor::SetAESKey(const std::string& keyText, const std::string& ivText, bool encrypted) {
    if (aesKey) {
        BCryptDestroyKey(aesKey);
        aesKey = nullptr;
    }
    std::wstring error;
    if (!ImportAESKey(keyText, ivText, &aesKey, &error, encrypted)) {
        lastError = kImportAesKeyFailed + error;
        return false;
    }
    return true;
}

bool WinCryptor::ResetChainForChunk(std::mutex& mutex, bool& resetPending, bool final, int32_t ivMode) {
    if (ivMode != kWholeMessageIvMode) {
        const NTSTATUS status = BCryptSetProperty(aesKey, BCRYPT_INITIALIZATION_VECTOR, iv, ivLength, 0);
        if (!BCRYPT_SUCCESS(status)) {
            lastError = StatusError(kSetPropertyFailed, status);
            return false;
        }
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (resetPending) {
        const NTSTATUS status = BCryptSetProperty(aesKey, BCRYPT_INITIALIZATION_VECTOR, iv, ivLength, 0);
        if (!BCRYPT_SUCCESS(status)) {
            lastError = StatusError(kSetIvFailed, status);
            return false;
        }
        resetPending = false;
    }
    if (final) resetPending = true;
    return true;
}

void WinCryptor::RestoreResetPending(std::mutex& mutex, bool& resetPending) {
    std::lock_guard<std::mutex> lock(mutex);
    resetPending = true;
}

bool WinCryptor::TransformBlockAES(const AesDirection& direction, uint8_t* buffer, uint32_t length, size_t capacity,
                                   size_t* outputLength, bool final, int32_t ivMode) {
    if (!ResetChainForChunk(direction.mutex, direction.resetPending, final, ivMode)) return false;
    *outputLength = 0;
    const ULONG flags = final ? BCRYPT_BLOCK_PADDING : 0;
    ULONG needed = 0;
    NTSTATUS status = direction.call(aesKey, buffer, length, nullptr, nullptr, 0, nullptr, 0, &needed, flags);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(direction.sizeFailedText, status);
        return false;
    }
    std::unique_ptr<uint8_t[]> result(new (std::nothrow) uint8_t[needed]);
    if (!result) {
        lastError = direction.allocationText;
        return false;
    }
    ULONG produced = 0;
    status = direction.call(aesKey, buffer, length, nullptr, nullptr, 0, result.get(), needed, &produced, flags);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(direction.failedText, status);
        return false;
    }
    if (capacity < produced) {
        lastError = kInsufficientBuffer;
        return false;
    }
    std::memset(buffer, 0, capacity);
    std::memcpy(buffer, result.get(), produced);
    std::memset(result.get(), 0, produced);
    *outputLength = produced;
    return true;
}

bool WinCryptor::EncryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength, uintptr_t, uintptr_t, uintptr_t, uintptr_t, int32_t ivMode) {
    if (!input || !output || inputLength == 0 || capacity == 0 || !outputLength) {
        lastError = kInvalidArgument;
        return false;
    }
    if (!aesKey) {
        lastError = kEncryptKeyNull + KeyNullCause(lastError);
        return false;
    }
    *outputLength = 0;
    std::memset(output, 0, capacity);
    const AesDirection direction{BCryptEncrypt,       encryptMutex,   encryptIvResetPending,
                                 kEncryptBlockFailed, kEncryptFailed, kEncryptBlockAllocation};
    size_t written = 0;
    const bool ok = TransformInChunks(
        input, inputLength, output, capacity, written, lastError, kEncryptAesInsufficient,
        [inputLength](size_t offset) { return std::min(inputLength - offset, kChunkBytes); },
        [&](uint8_t* work, size_t chunk, bool final, size_t* produced) {
            return TransformBlockAES(direction, work, static_cast<uint32_t>(chunk), kWorkBufferBytes, produced, final,
                                     ivMode);
        });
    if (!ok) {
        // The next whole-message call must start from the IV again, not from where this one
        // stopped.
        if (ivMode == kWholeMessageIvMode) RestoreResetPending(encryptMutex, encryptIvResetPending);
        return false;
    }
    *outputLength = written;
    return true;
}

bool WinCryptor::EncryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                            uintptr_t reserved4) {
    return EncryptAES(input, inputLength, output, capacity, outputLength, reserved1, reserved2, reserved3, reserved4,
                      0);
}

// Without the whole-message mode, a ciphertext of 512 x m + 16 bytes has two layouts: the last
// block is either a piece of its own from the IV (an input of 512 x m + 1 to 15 bytes) or the
// padding block of a full final chunk, chained to the block before it (an input of 512 x m
// bytes). Only the second decrypts, chained, to a whole block of padding; the first does so by
// chance with a probability of 2^-128.
bool WinCryptor::EndsInChainedPaddingBlock(const uint8_t* input, size_t inputLength) {
    if (inputLength <= kChunkBytes || (inputLength - kAesBlockBytes) % kChunkBytes != 0) return false;
    uint8_t chain[kAesBlockBytes];
    uint8_t last[kAesBlockBytes];
    uint8_t plain[kAesBlockBytes] = {};
    std::memcpy(chain, input + inputLength - 2 * kAesBlockBytes, kAesBlockBytes);
    std::memcpy(last, input + inputLength - kAesBlockBytes, kAesBlockBytes);
    ULONG produced = 0;
    const NTSTATUS status = BCryptDecrypt(aesKey, last, kAesBlockBytes, nullptr, chain, kAesBlockBytes, plain,
                                          kAesBlockBytes, &produced, 0);
    const bool padding = BCRYPT_SUCCESS(status) && produced == kAesBlockBytes &&
                         std::all_of(plain, plain + kAesBlockBytes, [](uint8_t b) { return b == kAesBlockBytes; });
    std::memset(plain, 0, sizeof plain);
    return padding;
}

bool WinCryptor::DecryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength, uintptr_t, uintptr_t, uintptr_t, uintptr_t, int32_t ivMode) {
    if (!outputLength) {
        lastError = kInvalidArgument;
        return false;
    }
    *outputLength = 0;
    if (!input || !output || inputLength == 0 || capacity == 0) {
        lastError = kInvalidArgument;
        return false;
    }
    if (!aesKey) {
        lastError = kDecryptKeyNull + KeyNullCause(lastError);
        return false;
    }
    std::memset(output, 0, capacity);
    const bool lastBlockChained = ivMode != kWholeMessageIvMode && EndsInChainedPaddingBlock(input, inputLength);
    const AesDirection direction{BCryptDecrypt,  decryptMutex,   decryptIvResetPending,
                                 kDecryptFailed, kDecryptFailed, kDecryptBlockAllocation};
    size_t written = 0;
    const bool ok = TransformInChunks(
        input, inputLength, output, capacity, written, lastError, kDecryptAesInsufficient,
        [inputLength, lastBlockChained](size_t offset) {
            const size_t chunk = std::min(inputLength - offset, kChunkBytes);
            return lastBlockChained && inputLength - offset - chunk == kAesBlockBytes ? chunk + kAesBlockBytes : chunk;
        },
        [&](uint8_t* work, size_t chunk, bool final, size_t* produced) {
            return TransformBlockAES(direction, work, static_cast<uint32_t>(chunk), kWorkBufferBytes, produced, final,
                                     ivMode);
        });
    if (!ok) {
        if (ivMode == kWholeMessageIvMode) RestoreResetPending(decryptMutex, decryptIvResetPending);
        return false;
    }
    *outputLength = written;
    return true;
}

bool WinCryptor::DecryptAES(const uint8_t* input, size_t inputLength, uint8_t* output, size_t capacity,
                            size_t* outputLength, uintptr_t reserved1, uintptr_t reserved2, uintptr_t reserved3,
                            uintptr_t reserved4) {
    return DecryptAES(input, inputLength, output, capacity, outputLength, reserved1, reserved2, reserved3, reserved4,
                      0);
}

bool WinCryptor::CreateHashObject(BCRYPT_HASH_HANDLE* hash, std::shared_ptr<uint8_t[]>* storage) {
    NTSTATUS status = STATUS_SUCCESS;
    if (!hashProvider) {
        status = BCryptOpenAlgorithmProvider(&hashProvider, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) {
            hashProvider = nullptr;
            lastError = StatusError(kOpenHashProviderFailed, status);
            return false;
        }
    }
    ULONG objectLength = 0;
    ULONG got = 0;
    status = BCryptGetProperty(hashProvider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                               sizeof objectLength, &got, 0);
    if (!BCRYPT_SUCCESS(status)) {
        lastError = StatusError(kHashPropertyFailed, status);
        return false;
    }
    storage->reset(new (std::nothrow) uint8_t[objectLength]);
    if (!*storage) {
        lastError = kHashObjectAllocation;
        return false;
    }
    status = BCryptCreateHash(hashProvider, hash, storage->get(), objectLength, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) {
        *hash = nullptr;
        lastError = StatusError(kCreateHashFailed, status);
        return false;
    }
    return true;
}

bool WinCryptor::HashMessage(const uint8_t* data, size_t dataLength, char* output, const size_t* capacity) {
    if (!output || !capacity) {
        lastError = kInvalidArgument;
        return false;
    }
    std::unique_ptr<uint8_t[]> digest;
    ULONG digestLength = 0;
    if (!Digest(data, dataLength, &digest, &digestLength, kHashObjectAllocation)) return false;
    const std::string text = Corvanta::StdUtil::ToHexString(digest.get(), digestLength);
    if (*capacity < text.size()) {
        lastError = kInsufficientBufferSize;
        return false;
    }
    std::memset(output, 0, *capacity);
    std::memcpy(output, text.data(), text.size());
    return true;
}
