#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "foundation/text_utils.h"
#include "platform/crypt32.h"
#include "platform/win_error.h"
#include "security/win_cryptor.h"
#include "security/win_cryptor_texts.h"

using namespace WinCryptorText;
using Corvanta::StdUtil::Utf8ToWide;

namespace {

constexpr size_t kMaxPlatformCount = std::numeric_limits<ULONG>::max();
constexpr size_t kLargeKeyBytes = 512;  // from 4096 bits on, private keys take the DER walk
constexpr uint8_t kSequenceTag = 0x30;
constexpr uint8_t kIntegerTag = 0x02;

[[noreturn]] void ThrowCopyFailed(const char* partName) {
    throw std::runtime_error(std::string(kCopyFailedPrefix) + partName + kCopyFailedSuffix);
}

}  // namespace

void CopyBlobPart(uint8_t* destination, size_t destinationSize, const void* source, size_t count,
                  const char* partName) {
    if (count == 0) return;
    if (destination && source && destinationSize >= count) {
        std::memcpy(destination, source, count);
        return;
    }
    if (destination) std::memset(destination, 0, destinationSize);
    ThrowCopyFailed(partName);
}

bool WinCryptor::DecodeKeyText(const char* text, uint32_t length, uint32_t flags, std::shared_ptr<uint8_t[]>* bytes,
                               uint32_t* byteCount) {
    *byteCount = 0;
    DWORD size = 0;
    if (!CryptStringToBinaryA(text, length, flags, nullptr, &size, nullptr, nullptr)) {
        lastError = Win32Error(kStringToBinaryFailed, GetLastError());
        return false;
    }
    std::shared_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) {
        lastError = kAllocationFailed;
        return false;
    }
    if (!CryptStringToBinaryA(text, length, flags, buffer.get(), &size, nullptr, nullptr)) {
        lastError = Win32Error(kStringToBinaryFailed, GetLastError());
        return false;
    }
    *bytes = std::move(buffer);
    *byteCount = size;
    return true;
}

bool WinCryptor::ImportKey(const std::string& keyText, bool isPrivate, BCRYPT_KEY_HANDLE* key, size_t* bits,
                           std::wstring* error) {
    if (keyText.empty()) return false;
    *key = nullptr;
    *bits = 0;
    error->clear();

    std::shared_ptr<uint8_t[]> der;
    uint32_t derLength = 0;
    if (keyText.size() > kMaxPlatformCount) {
        lastError = kKeyTextTooLarge;
        *error = kParseKeyFailed + lastError;
        return false;
    }
    const auto textLength = static_cast<uint32_t>(keyText.size());
    if (!DecodeKeyText(keyText.c_str(), textLength, CRYPT_STRING_BASE64, &der, &derLength) &&
        !DecodeKeyText(keyText.c_str(), textLength, CRYPT_STRING_BASE64HEADER, &der, &derLength)) {
        *error = kParseKeyFailed + lastError;
        return false;
    }
    // The DER of a private key is key material: wiped before its buffer goes, on every path.
    struct Wipe {
        uint8_t* bytes;
        uint32_t count;
        ~Wipe() { std::memset(bytes, 0, count); }
    } wipeDer{der.get(), derLength};

    if (!rsaProvider) {
        const NTSTATUS status =
            BCryptOpenAlgorithmProvider(&rsaProvider, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0);
        if (!BCRYPT_SUCCESS(status)) {
            rsaProvider = nullptr;
            *error = StatusError(kAcquireContextFailed, status);
            return false;
        }
    }

    std::unique_ptr<uint8_t[]> blob;
    ULONG blobLength = 0;
    LPCWSTR blobType = nullptr;
    if (isPrivate && GetKeySize() >= kLargeKeyBytes) {
        std::vector<uint8_t> packed;
        if (!Pkcs1DerToBcryptBlob(der.get(), derLength, packed)) {
            *error = kPackBlobFailed;
            return false;
        }
        if (packed.size() > kMaxPlatformCount) {
            *error = kBlobTooLarge;
            return false;
        }
        blob.reset(new (std::nothrow) uint8_t[packed.size()]);
        if (!blob) {
            *error = kImportKeyAllocation;
            return false;
        }
        try {
            CopyBlobPart(blob.get(), packed.size(), packed.data(), packed.size(), kBlobCopyPart);
        } catch (const std::runtime_error& copyFailure) {
            *error = kBlobCopyFailed + Utf8ToWide(std::string(copyFailure.what()));
            return false;
        }
        std::fill(packed.begin(), packed.end(), 0);
        blobLength = static_cast<ULONG>(packed.size());
        blobType = BCRYPT_RSAPRIVATE_BLOB;
    } else {
        const LPCSTR structType = isPrivate ? PKCS_RSA_PRIVATE_KEY : CNG_RSA_PUBLIC_KEY_BLOB;
        DWORD size = 0;
        if (!CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, structType, der.get(), derLength, 0, nullptr, nullptr, &size)) {
            *error = Win32Error(kDecodeBlobFailed, GetLastError());
            return false;
        }
        blob.reset(new (std::nothrow) uint8_t[size]);
        if (!blob) {
            *error = kImportKeyAllocation;
            return false;
        }
        if (!CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, structType, der.get(), derLength, 0, nullptr, blob.get(),
                                 &size)) {
            *error = Win32Error(kDecodeBlobFailed, GetLastError());
            return false;
        }
        blobLength = size;
        blobType = isPrivate ? LEGACY_RSAPRIVATE_BLOB : BCRYPT_RSAPUBLIC_BLOB;
    }

    NTSTATUS status = BCryptImportKeyPair(rsaProvider, nullptr, blobType, key, blob.get(), blobLength, 0);
    std::memset(blob.get(), 0, blobLength);
    if (!BCRYPT_SUCCESS(status)) {
        *key = nullptr;
        *error = StatusError(kImportKeyFailed, status);
        return false;
    }
    ULONG strength = 0;
    ULONG got = 0;
    status =
        BCryptGetProperty(*key, BCRYPT_KEY_STRENGTH, reinterpret_cast<PUCHAR>(&strength), sizeof strength, &got, 0);
    if (!BCRYPT_SUCCESS(status)) {
        *error = StatusError(kKeyLengthFailed, status);
        BCryptDestroyKey(*key);
        *key = nullptr;
        return false;
    }
    *bits = strength;
    return true;
}

void WinCryptor::Asn1ReadInteger(const uint8_t* der, size_t derLength, size_t* position, std::vector<uint8_t>* value) {
    size_t& pos = *position;
    if (pos >= derLength) throw std::runtime_error(kDerEndsEarly);
    if (der[pos++] != kIntegerTag) return;
    if (pos >= derLength) throw std::runtime_error(kDerEndsEarly);
    const uint8_t first = der[pos++];
    size_t length = first;
    if (first >= 0x80) {
        const size_t count = first & 0x7F;
        if (count > sizeof(size_t)) throw std::runtime_error(kDerLengthTooLong);
        if (count > derLength - pos) throw std::runtime_error(kDerEndsEarly);
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | der[pos++];
    }
    // Checked before resizing, so a forged length can neither read past the end nor make a
    // huge allocation.
    if (length > derLength - pos) ThrowCopyFailed(kAsn1ReadInteger);
    value->assign(der + pos, der + pos + length);
    pos += length;
}

bool WinCryptor::Pkcs1DerToBcryptBlob(const uint8_t* der, size_t derLength, std::vector<uint8_t>& blob) {
    if (!der || derLength == 0 || der[0] != kSequenceTag) return false;
    try {
        size_t pos = 1;
        if (pos >= derLength) throw std::runtime_error(kDerEndsEarly);
        const uint8_t lengthByte = der[pos++];
        if (lengthByte & 0x80) {
            const size_t count = lengthByte & 0x7F;
            if (count > derLength - pos) throw std::runtime_error(kDerEndsEarly);
            pos += count;
        }
        std::vector<uint8_t> version, n, e, d, p, q, dp, dq, qi;
        for (std::vector<uint8_t>* part : {&version, &n, &e, &d, &p, &q, &dp, &dq, &qi}) {
            Asn1ReadInteger(der, derLength, &pos, part);
        }
        if (n.size() > kLargeKeyBytes && n[0] == 0) n.erase(n.begin());

        const BCRYPT_RSAKEY_BLOB header{BCRYPT_RSAPRIVATE_MAGIC,      static_cast<ULONG>(n.size() * 8),
                                        static_cast<ULONG>(e.size()), static_cast<ULONG>(n.size()),
                                        static_cast<ULONG>(p.size()), static_cast<ULONG>(q.size())};
        blob.assign(
            sizeof header + e.size() + n.size() + p.size() + q.size() + dp.size() + dq.size() + qi.size() + d.size(),
            0);
        size_t offset = 0;
        auto append = [&](const void* source, size_t count, const char* name) {
            CopyBlobPart(blob.data() + offset, blob.size() - offset, source, count, name);
            offset += count;
        };
        append(&header, sizeof header, "hdr");
        append(e.data(), e.size(), "e");
        append(n.data(), n.size(), "n");
        append(p.data(), p.size(), "p");
        append(q.data(), q.size(), "q");
        append(dp.data(), dp.size(), "dp");
        append(dq.data(), dq.size(), "dq");
        append(qi.data(), qi.size(), "iq");
        append(d.data(), d.size(), "d");
        for (std::vector<uint8_t>* part : {&d, &p, &q, &dp, &dq, &qi}) std::fill(part->begin(), part->end(), 0);
    } catch (const std::exception& failure) {
        lastError = kAsn1Failed + Utf8ToWide(std::string(failure.what()));
        return false;
    }
    return true;
}
