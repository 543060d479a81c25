/*
 * Decides whether a Windows binary carries a signature from an accepted signer and describes a
 * signer for the caller. VerifyBinarySignature runs WinVerifyTrust once through TrustState, then
 * judges the signers one by one from the provider data that call produced. A signer passes if its
 * own status is good, or its only failing is an untrusted root that matches the pinned digest, and
 * its display name is on the accepted list. Certificates found this way are borrowed from the
 * trust state and must be used before it closes.
 */
#include "security/binary_signature.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "foundation/settings.h"
#include "foundation/text_utils.h"
#include "platform/bcrypt.h"
#include "platform/shlwapi.h"
#include "platform/win_error.h"
#include "platform/wintrust.h"

namespace Corvanta::PellixServices {

namespace {

constexpr size_t kDigestSize = 32;
constexpr const char* kSignerNamePrefix = "Name of signer: ";
constexpr const char* kSerialNumberPrefix = " Serial number: ";

using Digest = std::array<BYTE, kDigestSize>;

// A missing or malformed setting pins no root, so an untrusted root is then always refused.
std::optional<Digest> PinnedRootDigest() {
    try {
        const std::string bytes = StdUtil::Settings::Current()->GetHexBytes(kPinnedRootDigestSetting);
        // The copy below needs exactly 32 bytes, which is 64 hex digits in the setting; any other
        // length pins nothing.
        if (bytes.size() != kDigestSize) return std::nullopt;
        Digest digest;
        std::memcpy(digest.data(), bytes.data(), kDigestSize);
        return digest;
    } catch (const StdUtil::SettingsError&) {
        return std::nullopt;
    }
}

// One verification's trust-provider state; the destructor closes whatever the verify call opened.
class TrustState {
public:
    // `fileInfo_` points into `path_` and `data_` points at `fileInfo_`, so the object must stay
    // where it was built, which is why copying is deleted.
    explicit TrustState(std::wstring path) : path_(std::move(path)) {
        fileInfo_.cbStruct = sizeof(WINTRUST_FILE_INFO);
        fileInfo_.pcwszFilePath = path_.c_str();
        fileInfo_.hFile = nullptr;
        fileInfo_.pgKnownSubject = nullptr;

        data_.cbStruct = sizeof(WINTRUST_DATA);
        data_.pPolicyCallbackData = nullptr;
        data_.pSIPClientData = nullptr;
        // The check runs without any dialog and, with the two revocation settings below, without
        // revocation lookups.
        data_.dwUIChoice = WTD_UI_NONE;
        data_.fdwRevocationChecks = WTD_REVOKE_NONE;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &fileInfo_;
        // Makes WinVerifyTrust keep its state in `hWVTStateData` after it returns, which
        // ProviderData needs; a matching close call has to release it.
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        data_.hWVTStateData = nullptr;
        data_.pwszURLReference = nullptr;
        data_.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
        data_.dwUIContext = 0;
        data_.pSignatureSettings = nullptr;
    }
    ~TrustState() { CloseTrustState(); }
    TrustState(const TrustState&) = delete;
    TrustState& operator=(const TrustState&) = delete;

    const std::wstring& Path() const { return path_; }

    LONG Verify() {
        // Set before the call and whatever its result, because a failed verification can leave
        // state to release too.
        verified_ = true;
        return WinVerifyTrust(nullptr, &action_, &data_);
    }

    // Meaningful only between Verify and CloseTrustState, and may be null, which callers check.
    CRYPT_PROVIDER_DATA* ProviderData() const { return WTHelperProvDataFromStateData(data_.hWVTStateData); }

    // Releases the state through a second call with the same action and data. The flag makes it
    // run at most once for each Verify.
    void CloseTrustState() {
        if (!verified_) return;
        verified_ = false;
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(nullptr, &action_, &data_);
        data_.hWVTStateData = nullptr;
    }

private:
    std::wstring path_;
    WINTRUST_FILE_INFO fileInfo_{};
    WINTRUST_DATA data_{};
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    bool verified_ = false;
};

// The signers of the provider data by index, skipping those without a certificate chain.
template <typename Visit>
void ForEachSignerChain(CRYPT_PROVIDER_DATA* provider, Visit visit) {
    // `visit` returns true to stop the walk and false to go on to the next signer.
    for (DWORD i = 0; i < provider->csSigners; ++i) {
        CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, i, FALSE, 0);
        // HasPinnedRoot relies on this filter when it indexes the last chain element: a length of
        // 0 would wrap around.
        if (!signer || !signer->pasCertChain || signer->csCertChain == 0) continue;
        if (visit(*signer)) return;
    }
}

// Index 0 is the signer's own certificate and the last index the top of its chain: in a chain of
// three, 0 and 2.
PCCERT_CONTEXT SignerCertificate(CRYPT_PROVIDER_SGNR& signer) {
    CRYPT_PROVIDER_CERT* own = WTHelperGetProvCertFromChain(&signer, 0);
    return own ? own->pCert : nullptr;
}

// Hashes the encoded bytes of the chain's last certificate, so a different certificate with the
// same name does not match. With no pinned digest the answer is false.
bool HasPinnedRoot(CRYPT_PROVIDER_SGNR& signer, const std::optional<Digest>& pinned) {
    const CRYPT_PROVIDER_CERT& root = signer.pasCertChain[signer.csCertChain - 1];
    if (!pinned || !root.pCert) return false;
    Digest digest{};
    DWORD size = kDigestSize;
    return CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, root.pCert->pbCertEncoded,
                                 root.pCert->cbCertEncoded, digest.data(), &size) &&
           size == kDigestSize && digest == *pinned;
}

// The first signer that passes every check by itself: its signature over the file and its
// chain (to the store, or to the pinned root), and its name on the accepted list.
PCCERT_CONTEXT AcceptedSigner(CRYPT_PROVIDER_DATA* provider, const std::string& acceptedSigners) {
    const std::optional<Digest> pinned = PinnedRootDigest();
    PCCERT_CONTEXT accepted = nullptr;
    ForEachSignerChain(provider, [&](CRYPT_PROVIDER_SGNR& signer) {
        // Uses the signer's own status rather than the overall one, so one signer's result does
        // not decide for another. The pinned root excuses CERT_E_UNTRUSTEDROOT and no other error.
        const auto status = static_cast<LONG>(signer.dwError);
        const bool trusted = status == S_OK || (status == CERT_E_UNTRUSTEDROOT && HasPinnedRoot(signer, pinned));
        PCCERT_CONTEXT certificate = SignerCertificate(signer);
        if (!trusted || !certificate || !IsSignerAccepted(certificate, acceptedSigners)) return false;
        // The pointer is not duplicated, so it is valid only while the trust state is open.
        accepted = certificate;
        return true;
    });
    return accepted;
}

// Used for refused files; the description is left untouched if there is no provider data or no
// signer with a certificate.
void DescribeFirstSigner(CRYPT_PROVIDER_DATA* provider, std::string* description) {
    if (!provider) return;
    ForEachSignerChain(provider, [&](CRYPT_PROVIDER_SGNR& signer) {
        PCCERT_CONTEXT certificate = SignerCertificate(signer);
        if (!certificate) return false;
        GetSignerDescription(certificate, description);
        return true;
    });
}

}  // namespace

// `description` may be null. It receives the accepted signer on success and the first describable
// signer on refusal; the not-found returns leave it alone.
int32_t VerifyBinarySignature(const std::string& path, const std::string& acceptedSigners, std::string* description) {
    if (path.empty()) return kBinaryNotFound;
    TrustState state(StdUtil::Utf8ToWideString(path));
    if (!PathFileExistsW(state.Path().c_str())) return kBinaryNotFound;

    const LONG status = state.Verify();
    CRYPT_PROVIDER_DATA* provider = state.ProviderData();
    int32_t result = kBinarySignatureRefused;
    switch (status) {
        case S_OK:
        case CERT_E_UNTRUSTEDROOT:
            // Some signer may pass: signer by signer, its root (when untrusted) and its name decide.
            if (!provider) {
                result = status == S_OK ? kBinaryNoProviderData : kBinarySignerNotTrusted;
            } else if (PCCERT_CONTEXT signer = AcceptedSigner(provider, acceptedSigners)) {
                if (description) GetSignerDescription(signer, description);
                return kBinarySignatureValid;
            } else {
                result = kBinarySignerNotTrusted;
            }
            break;
        case TRUST_E_EXPLICIT_DISTRUST:
        case CRYPT_E_SECURITY_SETTINGS:
        // No chain to any root: an issuer is neither in the signature nor in the store.
        case CERT_E_CHAINING:
        case TRUST_E_SUBJECT_NOT_TRUSTED:
            result = kBinarySignerNotTrusted;
            break;
        case TRUST_E_NOSIGNATURE:
            result = kBinaryNotSigned;
            break;
        case static_cast<LONG>(ERROR_FILE_NOT_FOUND):
            return kBinaryNotFound;
        // Any other status keeps the initial kBinarySignatureRefused.
        default:
            break;
    }
    if (description) DescribeFirstSigner(provider, description);
    return result;
}

std::string GetCertificateDisplayName(PCCERT_CONTEXT certificate) {
    if (!certificate) return {};
    const DWORD size = CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    // The returned length includes the terminating null, so 1 means an empty name. A five-letter
    // name gives 6, and the resize below drops the null to leave 5.
    if (size < 2) return {};
    std::string name(size, '\0');
    const DWORD written = CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
    if (written < 2) return {};
    name.resize(written - 1);
    return name;
}

bool GetSignerDescription(PCCERT_CONTEXT certificate, std::string* description) {
    std::string text = kSignerNamePrefix + GetCertificateDisplayName(certificate) + kSerialNumberPrefix;
    const CRYPT_INTEGER_BLOB serial =
        certificate->pCertInfo ? certificate->pCertInfo->SerialNumber : CRYPT_INTEGER_BLOB{0, nullptr};
    // The serial number is stored least significant byte first, so it is printed from the end:
    // bytes 34 12 become "1234". Each byte yields two digits, keeping leading zeros.
    for (DWORD i = serial.cbData; i > 0; --i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", serial.pbData[i - 1]);
        text += digits;
    }
    *description = std::move(text);
    return !description->empty();
}

bool IsSignerAccepted(PCCERT_CONTEXT certificate, const std::string& acceptedSigners) {
    return ContainsListEntry(acceptedSigners, GetCertificateDisplayName(certificate));
}

// Each entry in the list ends with a null character, and text after the last null is not compared:
// "A\0B\0" holds A and B, while "A\0B" holds only A. The match is on the whole entry and
// case-sensitive, so part of a name does not count.
bool ContainsListEntry(const std::string& list, const std::string& name) {
    size_t start = 0;
    for (size_t end = list.find('\0'); end != std::string::npos; end = list.find('\0', start)) {
        if (list.compare(start, end - start, name) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace Corvanta::PellixServices
