#include "platform/wintrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/platform_text.h"
#include "platform/win_error.h"

namespace {

using Corvanta::Platform::Win32ErrorFromErrno;

constexpr std::string_view kSignatureMagic = "~Module signature appended~\n";
constexpr std::size_t kTrailerSize = 12;
constexpr BYTE kPkcs7IdType = 2;
// Far above any real PKCS #7 signature; a larger claim is taken as a malformed trailer.
constexpr std::size_t kMaxSignatureSize = std::size_t{1} << 20;
// No executable format allows a larger file.
constexpr std::size_t kMaxFileSize = std::size_t{1} << 32;
// Far above the signers of any real product; each costs a chain to build.
constexpr int kMaxSigners = 16;

thread_local std::size_t lastContentDigests = 0;

void FreeCertificates(STACK_OF(X509) * certs) {
    sk_X509_pop_free(certs, X509_free);
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), decltype(&FreeCertificates)>;

// One certificate handed out through the provider data; the deque keeps its address.
struct HeldCertificate {
    std::vector<BYTE> encoded;
    std::vector<BYTE> serial;
    CERT_INFO info{};
    CERT_CONTEXT context{};
};

// What hWVTStateData points at between the verify call and the close call.
struct TrustStateData {
    CRYPT_PROVIDER_DATA data{};
    std::deque<HeldCertificate> certificates;
    std::deque<std::vector<CRYPT_PROVIDER_CERT>> chains;
    std::vector<DWORD> errors;
    std::vector<CRYPT_PROVIDER_SGNR> signers;
};

// The content octets of the DER serial number, least significant first, as CERT_INFO keeps them.
std::vector<BYTE> SerialNumberOf(X509* cert) {
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
    std::vector<BYTE> serial;
    if (length > 2) {
        std::size_t header = 2;
        if (der[1] & 0x80) header += der[1] & 0x7F;
        if (header < static_cast<std::size_t>(length)) serial.assign(der + header, der + length);
    }
    OPENSSL_free(der);
    return {serial.rbegin(), serial.rend()};
}

void AddSigner(TrustStateData& state, STACK_OF(X509) * chain) {
    auto& entries = state.chains.emplace_back();
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert, &der);
        if (length <= 0) continue;
        HeldCertificate& held = state.certificates.emplace_back();
        held.encoded.assign(der, der + length);
        OPENSSL_free(der);
        held.serial = SerialNumberOf(cert);
        held.info.dwVersion = static_cast<DWORD>(X509_get_version(cert));
        held.info.SerialNumber = {static_cast<DWORD>(held.serial.size()), held.serial.data()};
        held.context = {X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, held.encoded.data(),
                        static_cast<DWORD>(held.encoded.size()), &held.info, nullptr};
        entries.push_back({sizeof(CRYPT_PROVIDER_CERT), &held.context});
    }
}

void FinishProviderData(TrustStateData& state, WINTRUST_DATA* data) {
    for (std::size_t i = 0; i < state.chains.size(); ++i) {
        auto& chain = state.chains[i];
        state.signers.push_back(
            {sizeof(CRYPT_PROVIDER_SGNR), static_cast<DWORD>(chain.size()), chain.data(), state.errors[i]});
    }
    state.data = {sizeof(CRYPT_PROVIDER_DATA), data, static_cast<DWORD>(state.signers.size()), state.signers.data()};
}

HRESULT ChainStatus(int error) {
    switch (error) {
        case X509_V_OK:
            return S_OK;
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return CERT_E_UNTRUSTEDROOT;
        case X509_V_ERR_CERT_REJECTED:
        case X509_V_ERR_CERT_UNTRUSTED:
            return TRUST_E_EXPLICIT_DISTRUST;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return CERT_E_CHAINING;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CERT_E_EXPIRED;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return TRUST_E_CERT_SIGNATURE;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return TRUST_E_BASIC_CONSTRAINTS;
        case X509_V_ERR_INVALID_PURPOSE:
            return CERT_E_WRONG_USAGE;
        case X509_V_ERR_EE_KEY_TOO_SMALL:
        case X509_V_ERR_CA_KEY_TOO_SMALL:
        case X509_V_ERR_CA_MD_TOO_WEAK:
            return CRYPT_E_SECURITY_SETTINGS;
        default:
            return TRUST_E_FAIL;
    }
}

bool AllowsCodeSigning(X509* cert) {
    const uint32_t usage = X509_get_extended_key_usage(cert);
    return usage == UINT32_MAX || (usage & XKU_CODE_SIGN) != 0 || (usage & XKU_ANYEKU) != 0;
}

// The signer's key must be one for signatures, and neither the signer nor an intermediate may
// be limited to uses other than code signing; the root's uses are the store's trust settings.
bool ChainAllowsCodeSigning(STACK_OF(X509) * chain) {
    const int count = sk_X509_num(chain);
    if (count <= 0) return false;
    X509* signer = sk_X509_value(chain, 0);
    if ((X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0) return false;
    for (int i = 0; i == 0 || i < count - 1; ++i) {
        if (!AllowsCodeSigning(sk_X509_value(chain, i))) return false;
    }
    return true;
}

// Lets the verification go on past a root that the store does not hold, so that the chain's
// signatures, validity and usages are still checked; the untrusted root is reported only when
// nothing else is wrong, as the pinned-root acceptance above this layer relies on.
int ContinuePastUntrustedRoot(int ok, X509_STORE_CTX* context) {
    if (ok) return 1;
    const int error = X509_STORE_CTX_get_error(context);
    if (error != X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN && error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) return 0;
    *static_cast<bool*>(X509_STORE_CTX_get_app_data(context)) = true;
    X509_STORE_CTX_set_error(context, X509_V_OK);
    return 1;
}

// Builds the signer's chain into the provider data and answers its status.
HRESULT VerifySignerChain(TrustStateData& state, X509_STORE* store, X509* signer, STACK_OF(X509) * certs) {
    StoreCtxPtr context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!context || !X509_STORE_CTX_init(context.get(), store, signer, certs)) {
        AddSigner(state, nullptr);
        return TRUST_E_FAIL;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // OpenSSL 3.0 has no code-signing purpose: the usages are checked below, and the store's
    // trust settings are read for code signing.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
    X509_VERIFY_PARAM_set_trust(param, X509_TRUST_OBJECT_SIGN);
    // 112 bits: no RSA key below 2048 bits, no certificate signed with MD5 or SHA-1.
    X509_VERIFY_PARAM_set_auth_level(param, 2);
    // The root's own signature too, since an untrusted root may be accepted by its digest.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CHECK_SS_SIGNATURE);
    bool untrustedRoot = false;
    X509_STORE_CTX_set_app_data(context.get(), &untrustedRoot);
    X509_STORE_CTX_set_verify_cb(context.get(), &ContinuePastUntrustedRoot);
    const bool verified = X509_verify_cert(context.get()) == 1;
    HRESULT status = verified ? S_OK : ChainStatus(X509_STORE_CTX_get_error(context.get()));
    // X509_verify_cert starts every chain with the signer, so a failed build still shows it.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    AddSigner(state, chain);
    if (status == S_OK && !ChainAllowsCodeSigning(chain)) status = CERT_E_WRONG_USAGE;
    if (status == S_OK && untrustedRoot) status = CERT_E_UNTRUSTEDROOT;
    return status;
}

bool IsWeakDigest(int nid) {
    const EVP_MD* md = EVP_get_digestbynid(nid);
    return md != nullptr && EVP_MD_get_size(md) < 32;
}

// MD5 and SHA-1 (and any other digest below 256 bits) are refused like a security setting.
bool UsesWeakDigest(CMS_SignerInfo* info) {
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digest, &signature);
    if (digest && IsWeakDigest(OBJ_obj2nid(digest->algorithm))) return true;
    int signatureDigest = NID_undef;
    return signature && OBJ_find_sigid_algs(OBJ_obj2nid(signature->algorithm), &signatureDigest, nullptr) &&
           IsWeakDigest(signatureDigest);
}

// Whether the signer's own signature covers the digested content (`digests`, whose chain holds
// a digest of the signer's algorithm when it is known).
bool SignatureMatches(CMS_SignerInfo* info, BIO* digests) {
    if (CMS_signed_get_attr_count(info) >= 0 && CMS_SignerInfo_verify(info) != 1) return false;
    return CMS_SignerInfo_verify_content(info, digests) == 1;
}

// Pushes on `content` one digest BIO for each distinct algorithm that the signers name, and
// answers the chain's top. The signature's own list of algorithms is not read: it may name one
// any number of times, and each would cost a pass over the file.
BIO* PushSignerDigests(STACK_OF(CMS_SignerInfo) * infos, BIO* content) {
    BIO* chain = content;
    std::vector<int> pushed;
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        X509_ALGOR* algorithm = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, nullptr, &algorithm, nullptr);
        const EVP_MD* md = algorithm ? EVP_get_digestbyobj(algorithm->algorithm) : nullptr;
        if (!md || std::find(pushed.begin(), pushed.end(), EVP_MD_get_type(md)) != pushed.end()) continue;
        BIO* digest = BIO_new(BIO_f_md());
        if (!digest || BIO_set_md(digest, md) <= 0) {
            BIO_free(digest);
            continue;
        }
        chain = BIO_push(digest, chain);
        pushed.push_back(EVP_MD_get_type(md));
    }
    lastContentDigests = pushed.size();
    return chain;
}

// Reads the content through the digest BIOs of every signer's digest algorithm, once.
bool DigestContent(BIO* digests) {
    std::vector<char> buffer(64 * 1024);
    while (true) {
        const int got = BIO_read(digests, buffer.data(), static_cast<int>(buffer.size()));
        if (got == 0 && BIO_eof(digests)) return true;
        if (got <= 0) return false;
    }
}

// Drops the digest BIOs pushed on the content.
void FreeDigestBios(BIO* chain, BIO* content) {
    while (chain && chain != content) {
        BIO* next = BIO_pop(chain);
        BIO_free(chain);
        chain = next;
    }
}

// The file being verified, read with pread so that a file that changes meanwhile gives a
// failed read rather than a fault. Its content reaches the digests through a BIO over a byte
// range, so that the file is never held in memory whole.
class OpenFile {
public:
    // The path comes from a peer and is looked up once, so that what is checked is what is
    // read. The lookup pins the file without opening it: a device or FIFO there is refused
    // without the effects that opening one can have (a terminal, a camera, a FIFO that waits
    // for a writer). A final symlink is followed, as a product's executable may well be one.
    explicit OpenFile(const std::string& path) {
        const int pinned = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (pinned < 0) {
            error_ = Win32ErrorFromErrno(errno);
            return;
        }
        struct stat info {};
        if (fstat(pinned, &info) != 0) {
            error_ = Win32ErrorFromErrno(errno);
        } else if (!S_ISREG(info.st_mode)) {
            error_ = ERROR_ACCESS_DENIED;  // what opening a directory as a file gives on Windows
        } else {
            // Opens the pinned file itself, not whatever the path names by now; without waiting
            // for a lease that its owner holds on it.
            fd_ =
                open(("/proc/self/fd/" + std::to_string(pinned)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd_ < 0) {
                error_ = Win32ErrorFromErrno(errno);
            } else {
                size_ = static_cast<std::size_t>(info.st_size);
            }
        }
        close(pinned);
    }
    ~OpenFile() {
        if (fd_ >= 0) close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    DWORD Error() const { return error_; }
    std::size_t Size() const { return size_; }

    bool ReadAt(std::size_t offset, BYTE* out, std::size_t length) const {
        while (length > 0) {
            const ssize_t got = pread(fd_, out, length, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            offset += static_cast<std::size_t>(got);
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }

    // A source BIO of the bytes [0, length); a read that fails ends it with an error.
    BIO* RangeBio(std::size_t length) const {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "file range");
            if (!m) return m;
            BIO_meth_set_read(m, &RangeRead);
            BIO_meth_set_ctrl(m, &RangeCtrl);
            BIO_meth_set_destroy(m, [](BIO* bio) {
                delete static_cast<Range*>(BIO_get_data(bio));
                BIO_set_data(bio, nullptr);
                return 1;
            });
            return m;
        }();
        BIO* bio = method ? BIO_new(method) : nullptr;
        if (!bio) return nullptr;
        BIO_set_data(bio, new Range{this, 0, length});
        BIO_set_init(bio, 1);
        return bio;
    }

private:
    struct Range {
        const OpenFile* file;
        std::size_t offset;
        std::size_t end;
    };

    static int RangeRead(BIO* bio, char* out, int size) {
        auto* range = static_cast<Range*>(BIO_get_data(bio));
        if (size <= 0 || range->offset >= range->end) return 0;
        const std::size_t want = std::min(static_cast<std::size_t>(size), range->end - range->offset);
        ssize_t got;
        do {
            got = pread(range->file->fd_, out, want, static_cast<off_t>(range->offset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return -1;  // an error, or a file that shrank under us
        range->offset += static_cast<std::size_t>(got);
        return static_cast<int>(got);
    }

    static long RangeCtrl(BIO* bio, int cmd, long, void*) {
        const auto* range = static_cast<const Range*>(BIO_get_data(bio));
        switch (cmd) {
            case BIO_CTRL_EOF:
                return range->offset >= range->end ? 1 : 0;
            case BIO_CTRL_PENDING:
                return static_cast<long>(std::min<std::size_t>(range->end - range->offset, LONG_MAX));
            case BIO_CTRL_FLUSH:
                return 1;
            default:
                return 0;
        }
    }

    int fd_ = -1;
    DWORD error_ = ERROR_SUCCESS;
    std::size_t size_ = 0;
};

HRESULT VerifySignedFile(const OpenFile& file, TrustStateData& state) {
    const std::size_t size = file.Size();
    if (size > kMaxFileSize) return TRUST_E_SUBJECT_FORM_UNKNOWN;
    const std::size_t tail = kTrailerSize + kSignatureMagic.size();
    std::vector<BYTE> ending(tail);
    if (size < tail || !file.ReadAt(size - tail, ending.data(), tail) ||
        std::memcmp(ending.data() + kTrailerSize, kSignatureMagic.data(), kSignatureMagic.size()) != 0) {
        return TRUST_E_NOSIGNATURE;
    }
    const BYTE* trailer = ending.data();
    const std::size_t signatureSize = (std::size_t{trailer[8]} << 24) | (std::size_t{trailer[9]} << 16) |
                                      (std::size_t{trailer[10]} << 8) | trailer[11];
    const bool pkcs7Trailer = trailer[0] == 0 && trailer[1] == 0 && trailer[2] == kPkcs7IdType && trailer[3] == 0 &&
                              trailer[4] == 0 && trailer[5] == 0 && trailer[6] == 0 && trailer[7] == 0;
    if (!pkcs7Trailer || signatureSize == 0 || signatureSize > kMaxSignatureSize || signatureSize > size - tail) {
        return TRUST_E_NOSIGNATURE;
    }
    const std::size_t contentSize = size - tail - signatureSize;
    std::vector<BYTE> signatureBytes(signatureSize);
    if (!file.ReadAt(contentSize, signatureBytes.data(), signatureSize)) return TRUST_E_NOSIGNATURE;
    const BYTE* signature = signatureBytes.data();

    const unsigned char* cursor = signature;
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signatureSize)), CMS_ContentInfo_free);
    if (!cms || cursor != signature + signatureSize || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return TRUST_E_NOSIGNATURE;
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (!infos || sk_CMS_SignerInfo_num(infos) == 0 || sk_CMS_SignerInfo_num(infos) > kMaxSigners) {
        return TRUST_E_NOSIGNATURE;
    }

    CertStackPtr certs(CMS_get1_certs(cms.get()), FreeCertificates);
    CMS_set1_signers_certs(cms.get(), nullptr, 0);
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    if (!store || !X509_STORE_set_default_paths(store.get())) return TRUST_E_FAIL;

    // The file is read once, through a digest of each algorithm the signers use. A signature
    // that carries its own content is over some other content than the file's.
    const int signerCount = sk_CMS_SignerInfo_num(infos);
    std::vector<bool> intact(static_cast<std::size_t>(signerCount), false);
    BioPtr content(CMS_is_detached(cms.get()) == 1 ? file.RangeBio(contentSize) : nullptr, BIO_free);
    BIO* digests = content ? PushSignerDigests(infos, content.get()) : nullptr;
    if (digests && digests != content.get()) {
        if (DigestContent(digests)) {
            for (int i = 0; i < signerCount; ++i) {
                intact[static_cast<std::size_t>(i)] = SignatureMatches(sk_CMS_SignerInfo_value(infos, i), digests);
            }
        }
        FreeDigestBios(digests, content.get());
    }

    // Each signer is judged by itself; the file's status is that of its best signer.
    HRESULT best = S_OK;
    for (int i = 0; i < signerCount; ++i) {
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, i);
        X509* signer = nullptr;
        CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
        HRESULT status = TRUST_E_NO_SIGNER_CERT;
        if (!signer) {
            AddSigner(state, nullptr);
        } else {
            status = VerifySignerChain(state, store.get(), signer, certs.get());
            if (UsesWeakDigest(info)) status = CRYPT_E_SECURITY_SETTINGS;
            if (!intact[static_cast<std::size_t>(i)]) status = TRUST_E_SUBJECT_NOT_TRUSTED;
        }
        state.errors.push_back(static_cast<DWORD>(status));
        if (i == 0 || status == S_OK || (status == CERT_E_UNTRUSTEDROOT && best != S_OK)) best = status;
    }
    return best;
}

}  // namespace

LONG WinVerifyTrust(HWND, GUID* pgActionID, LPVOID pWVTData) {
    lastContentDigests = 0;
    if (!pgActionID || !(*pgActionID == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return TRUST_E_PROVIDER_UNKNOWN;
    auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
    if (!data || data->cbStruct < sizeof(WINTRUST_DATA)) return E_INVALIDARG;

    if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
        delete static_cast<TrustStateData*>(data->hWVTStateData);
        data->hWVTStateData = nullptr;
        return S_OK;
    }
    if (data->dwUnionChoice != WTD_CHOICE_FILE || !data->pFile || data->pFile->cbStruct < sizeof(WINTRUST_FILE_INFO) ||
        !data->pFile->pcwszFilePath) {
        return E_INVALIDARG;
    }

    const OpenFile file(Corvanta::Platform::ToNativePath(data->pFile->pcwszFilePath));
    if (file.Error() != ERROR_SUCCESS) return static_cast<LONG>(file.Error());
    auto state = std::make_unique<TrustStateData>();
    // A refused file leaves OpenSSL errors behind, which are ours to drop, not the caller's to find.
    ERR_set_mark();
    const HRESULT status = VerifySignedFile(file, *state);
    ERR_pop_to_mark();
    FinishProviderData(*state, data);
    if (data->dwStateAction == WTD_STATEACTION_VERIFY) data->hWVTStateData = state.release();
    return status;
}

std::size_t WinVerifyTrustContentDigests() {
    return lastContentDigests;
}

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE hStateData) {
    return hStateData ? &static_cast<TrustStateData*>(hStateData)->data : nullptr;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* pProvData, DWORD idxSigner,
                                                    BOOL fCounterSigner, DWORD) {
    if (!pProvData || fCounterSigner || idxSigner >= pProvData->csSigners) return nullptr;
    return &pProvData->pasSigners[idxSigner];
}

CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* pSgnr, DWORD idxCert) {
    if (!pSgnr || idxCert >= pSgnr->csCertChain) return nullptr;
    return &pSgnr->pasCertChain[idxCert];
}
