#include "platform/crypt32.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/bcrypt.h"
#include "platform/platform_text.h"
#include "platform/win_error.h"

namespace {

// ---- base64 and PEM ----

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool DecodeBase64(std::string_view text, std::vector<BYTE>* out) {
    std::uint32_t bits = 0;
    int bitCount = 0;
    std::size_t digits = 0, padding = 0;
    out->clear();
    for (char c : text) {
        if (IsSpace(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = Corvanta::Platform::Base64Value(c);
        if (value < 0 || padding > 0) return false;  // a digit after padding, or not base64
        ++digits;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out->push_back(static_cast<BYTE>(bits >> bitCount));
        }
    }
    if (digits == 0 || digits % 4 == 1 || padding > 2) return false;
    return padding == 0 || (digits + padding) % 4 == 0;
}

// The base64 between "-----BEGIN <label>-----" and "-----END <label>-----"; *skip receives
// the offset where it starts.
bool PemBody(std::string_view text, std::string_view* body, std::size_t* skip) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    constexpr std::string_view kDashes = "-----";
    const std::size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) return false;
    const std::size_t beginClose = text.find(kDashes, begin + kBegin.size());
    if (beginClose == std::string_view::npos) return false;
    const std::string_view label = text.substr(begin + kBegin.size(), beginClose - begin - kBegin.size());
    if (label.find('\n') != std::string_view::npos) return false;
    const std::size_t start = beginClose + kDashes.size();
    const std::size_t end = text.find(kEnd, start);
    if (end == std::string_view::npos) return false;
    const std::size_t endClose = text.find(kDashes, end + kEnd.size());
    if (endClose == std::string_view::npos || text.substr(end + kEnd.size(), endClose - end - kEnd.size()) != label) {
        return false;
    }
    *body = text.substr(start, end - start);
    *skip = begin;
    return true;
}

// Hands out a result by the CryptoAPI size protocol.
BOOL DeliverBytes(const std::vector<BYTE>& bytes, BYTE* out, DWORD* pcbOut) {
    const DWORD needed = static_cast<DWORD>(bytes.size());
    if (!out) {
        *pcbOut = needed;
        return TRUE;
    }
    if (*pcbOut < needed) {
        *pcbOut = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (needed) std::memcpy(out, bytes.data(), needed);
    *pcbOut = needed;
    return TRUE;
}

// ---- PKCS #1 DER ----

class DerReader {
public:
    DerReader(const BYTE* data, std::size_t size) : data_(data), size_(size) {}

    // Enters a constructed or primitive element of the given tag; *length is its content's.
    DWORD Header(BYTE tag, std::size_t* length) {
        if (pos_ >= size_) return CRYPT_E_ASN1_EOD;
        if (data_[pos_] != tag) return CRYPT_E_ASN1_BADTAG;
        ++pos_;
        if (pos_ >= size_) return CRYPT_E_ASN1_EOD;
        const BYTE first = data_[pos_++];
        if (first < 0x80) {
            *length = first;
        } else {
            const std::size_t count = first & 0x7F;
            if (count == 0 || count > sizeof(std::size_t)) return CRYPT_E_ASN1_CORRUPT;
            if (count > size_ - pos_) return CRYPT_E_ASN1_EOD;
            std::size_t value = 0;
            for (std::size_t i = 0; i < count; ++i) value = (value << 8) | data_[pos_++];
            *length = value;
        }
        return *length > size_ - pos_ ? CRYPT_E_ASN1_EOD : 0;
    }

    // A non-negative INTEGER as big-endian magnitude without leading zeros.
    DWORD Integer(std::vector<BYTE>* value) {
        std::size_t length = 0;
        if (DWORD error = Header(0x02, &length)) return error;
        if (length == 0 || (data_[pos_] & 0x80)) return CRYPT_E_ASN1_CORRUPT;
        std::size_t skip = 0;
        while (skip + 1 < length && data_[pos_ + skip] == 0) ++skip;
        value->assign(data_ + pos_ + skip, data_ + pos_ + length);
        pos_ += length;
        return 0;
    }

    bool AtEnd() const { return pos_ == size_; }
    std::size_t Remaining() const { return size_ - pos_; }

private:
    const BYTE* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

DWORD ReadRsaIntegers(const BYTE* der, DWORD cbDer, std::size_t count, std::vector<std::vector<BYTE>>* values) {
    DerReader reader(der, cbDer);
    std::size_t length = 0;
    if (DWORD error = reader.Header(0x30, &length)) return error;
    if (length != reader.Remaining()) return CRYPT_E_ASN1_CORRUPT;
    values->resize(count);
    for (auto& value : *values) {
        if (DWORD error = reader.Integer(&value)) return error;
    }
    return reader.AtEnd() ? 0 : CRYPT_E_ASN1_CORRUPT;
}

void AppendUlong(std::vector<BYTE>& out, ULONG value) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

// Appends a big-endian magnitude as a little-endian number of exactly `width` bytes.
bool AppendLittleEndian(std::vector<BYTE>& out, const std::vector<BYTE>& bigEndian, std::size_t width) {
    if (bigEndian.size() > width) return false;
    out.insert(out.end(), bigEndian.rbegin(), bigEndian.rend());
    out.insert(out.end(), width - bigEndian.size(), 0);
    return true;
}

ULONG BitLength(const std::vector<BYTE>& magnitude) {
    if (magnitude.empty()) return 0;
    ULONG bits = static_cast<ULONG>((magnitude.size() - 1) * 8);
    for (BYTE top = magnitude[0]; top; top >>= 1) ++bits;
    return bits;
}

DWORD PrivateKeyBlob(const BYTE* der, DWORD cbDer, std::vector<BYTE>* blob) {
    std::vector<std::vector<BYTE>> v;
    if (DWORD error = ReadRsaIntegers(der, cbDer, 9, &v)) return error;
    const auto& [version, n, e, d, p, q, dp, dq, qi] = std::tie(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    if (version.size() != 1 || version[0] != 0) return CRYPT_E_ASN1_CORRUPT;  // two-prime keys only
    if (e.size() > sizeof(ULONG)) return CRYPT_E_ASN1_LARGE;
    const std::size_t full = n.size();
    const std::size_t half = (full + 1) / 2;
    constexpr BYTE kPrivateKeyBlob = 0x07, kBlobVersion = 0x02;
    constexpr ULONG kCalgRsaKeyExchange = 0x0000A400;
    blob->clear();
    blob->push_back(kPrivateKeyBlob);
    blob->push_back(kBlobVersion);
    blob->push_back(0);
    blob->push_back(0);
    AppendUlong(*blob, kCalgRsaKeyExchange);
    AppendUlong(*blob, BCRYPT_RSAPRIVATE_MAGIC);
    AppendUlong(*blob, static_cast<ULONG>(full * 8));
    ULONG exponent = 0;
    for (BYTE b : e) exponent = (exponent << 8) | b;
    AppendUlong(*blob, exponent);
    const bool fits = AppendLittleEndian(*blob, n, full) && AppendLittleEndian(*blob, p, half) &&
                      AppendLittleEndian(*blob, q, half) && AppendLittleEndian(*blob, dp, half) &&
                      AppendLittleEndian(*blob, dq, half) && AppendLittleEndian(*blob, qi, half) &&
                      AppendLittleEndian(*blob, d, full);
    return fits ? 0 : CRYPT_E_ASN1_CORRUPT;
}

DWORD PublicKeyBlob(const BYTE* der, DWORD cbDer, std::vector<BYTE>* blob) {
    std::vector<std::vector<BYTE>> v;
    if (DWORD error = ReadRsaIntegers(der, cbDer, 2, &v)) return error;
    const std::vector<BYTE>& n = v[0];
    const std::vector<BYTE>& e = v[1];
    blob->clear();
    AppendUlong(*blob, BCRYPT_RSAPUBLIC_MAGIC);
    AppendUlong(*blob, BitLength(n));
    AppendUlong(*blob, static_cast<ULONG>(e.size()));
    AppendUlong(*blob, static_cast<ULONG>(n.size()));
    AppendUlong(*blob, 0);
    AppendUlong(*blob, 0);
    blob->insert(blob->end(), e.begin(), e.end());
    blob->insert(blob->end(), n.begin(), n.end());
    return 0;
}

// ---- certificate names ----

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string Utf8Of(const ASN1_STRING* value) {
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, value);
    if (length < 0) return {};
    std::string result(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return result;
}

std::string SimpleDisplayName(const X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (index >= 0) return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    }
    std::string result;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_EMAIL) {
            result = Utf8Of(name->d.rfc822Name);
            break;
        }
    }
    GENERAL_NAMES_free(names);
    return result;
}

}  // namespace

BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags) {
    if (!pszString || !pcbBinary || (dwFlags != CRYPT_STRING_BASE64 && dwFlags != CRYPT_STRING_BASE64HEADER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string_view text(pszString, cchString ? cchString : std::strlen(pszString));
    std::string_view body = text;
    std::size_t skip = 0;
    std::vector<BYTE> bytes;
    if ((dwFlags == CRYPT_STRING_BASE64HEADER && !PemBody(text, &body, &skip)) || !DecodeBase64(body, &bytes)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (pdwSkip) *pdwSkip = static_cast<DWORD>(skip);
    if (pdwFlags) *pdwFlags = dwFlags;
    return DeliverBytes(bytes, pbBinary, pcbBinary);
}

BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo) {
    const bool knownType = lpszStructType == PKCS_RSA_PRIVATE_KEY || lpszStructType == CNG_RSA_PUBLIC_KEY_BLOB;
    if (!pcbStructInfo || (!pbEncoded && cbEncoded) || dwFlags != 0 || pDecodePara || !knownType ||
        (dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> blob;
    const DWORD error = lpszStructType == PKCS_RSA_PRIVATE_KEY ? PrivateKeyBlob(pbEncoded, cbEncoded, &blob)
                                                               : PublicKeyBlob(pbEncoded, cbEncoded, &blob);
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    const BOOL result = DeliverBytes(blob, static_cast<BYTE*>(pvStructInfo), pcbStructInfo);
    std::fill(blob.begin(), blob.end(), 0);
    return result;
}

DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void*, LPSTR pszNameString,
                         DWORD cchNameString) {
    std::string name;
    if (pCertContext && pCertContext->pbCertEncoded && dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE && dwFlags == 0) {
        const unsigned char* cursor = pCertContext->pbCertEncoded;
        X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(pCertContext->cbCertEncoded)), X509_free);
        if (cert) name = SimpleDisplayName(cert.get());
    }
    if (!pszNameString || cchNameString == 0) return static_cast<DWORD>(name.size() + 1);
    const std::size_t length = std::min<std::size_t>(name.size(), cchNameString - 1);
    std::memcpy(pszNameString, name.data(), length);
    pszNameString[length] = '\0';
    return static_cast<DWORD>(length + 1);
}

BOOL CryptHashCertificate2(LPCWSTR pwszCNGHashAlgid, DWORD dwFlags, void*, const BYTE* pbEncoded, DWORD cbEncoded,
                           BYTE* pbComputedHash, DWORD* pcbComputedHash) {
    if (!pcbComputedHash || dwFlags != 0 || (!pbEncoded && cbEncoded)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!pwszCNGHashAlgid || std::wcscmp(pwszCNGHashAlgid, BCRYPT_SHA256_ALGORITHM) != 0) {
        SetLastError(NTE_BAD_ALGID);
        return FALSE;
    }
    std::vector<BYTE> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!EVP_Digest(pbEncoded, cbEncoded, digest.data(), &length, EVP_sha256(), nullptr)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    digest.resize(length);
    return DeliverBytes(digest, pbComputedHash, pcbComputedHash);
}
