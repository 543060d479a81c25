#pragma once

// The trust provider: WinVerifyTrust with the generic verification action, and the helpers
// that read the signers and certificate chains it found. A signed file here carries an appended
// PKCS #7 (CMS) signature as Linux signs kernel modules: the file's bytes, a detached CMS
// SignedData over them, a 12-byte trailer (algorithm, hash, id type 2 for PKCS #7, signer and
// key-id lengths, 3 pad bytes, all 0 but the id type, then the signature's length, big-endian)
// and the text "~Module signature appended~\n". Certificate chains are built with OpenSSL
// against its default trust store ($SSL_CERT_FILE and $SSL_CERT_DIR when set); revocation is
// never checked.

#include <array>
#include <cstddef>

#include "PxIPCServer/host_window.h"
#include "platform/crypt32.h"
#include "platform/win_types.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    std::array<BYTE, 8> Data4;

    friend bool operator==(const GUID&, const GUID&) = default;
};

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
};

struct WINTRUST_SIGNATURE_SETTINGS;

struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    WINTRUST_SIGNATURE_SETTINGS* pSignatureSettings;
};

// The 64-bit Windows sizes, which callers put in cbStruct.
static_assert(sizeof(WINTRUST_FILE_INFO) == 32);
static_assert(sizeof(WINTRUST_DATA) == 88);

inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;
inline constexpr DWORD WTD_REVOCATION_CHECK_NONE = 0x10;

// Statuses of WinVerifyTrust besides the Win32 codes of a file that cannot be read (2 when
// there is none).
inline constexpr HRESULT TRUST_E_PROVIDER_UNKNOWN = static_cast<HRESULT>(0x800B0001u);
inline constexpr HRESULT TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<HRESULT>(0x800B0003u);
inline constexpr HRESULT TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<HRESULT>(0x800B0004u);
inline constexpr HRESULT TRUST_E_NOSIGNATURE = static_cast<HRESULT>(0x800B0100u);
inline constexpr HRESULT CERT_E_EXPIRED = static_cast<HRESULT>(0x800B0101u);
inline constexpr HRESULT TRUST_E_NO_SIGNER_CERT = static_cast<HRESULT>(0x800B0103u);
inline constexpr HRESULT CERT_E_UNTRUSTEDROOT = static_cast<HRESULT>(0x800B0109u);
inline constexpr HRESULT CERT_E_CHAINING = static_cast<HRESULT>(0x800B010Au);
inline constexpr HRESULT TRUST_E_FAIL = static_cast<HRESULT>(0x800B010Bu);
inline constexpr HRESULT CERT_E_WRONG_USAGE = static_cast<HRESULT>(0x800B0110u);
inline constexpr HRESULT TRUST_E_EXPLICIT_DISTRUST = static_cast<HRESULT>(0x800B0111u);
inline constexpr HRESULT TRUST_E_CERT_SIGNATURE = static_cast<HRESULT>(0x80096004u);
inline constexpr HRESULT TRUST_E_BASIC_CONSTRAINTS = static_cast<HRESULT>(0x80096019u);
// Refused by the machine's security settings: here, an algorithm too weak to trust.
inline constexpr HRESULT CRYPT_E_SECURITY_SETTINGS = static_cast<HRESULT>(0x80092026u);

struct CRYPT_PROVIDER_CERT {
    DWORD cbStruct;
    PCCERT_CONTEXT pCert;
};

struct CRYPT_PROVIDER_SGNR {
    DWORD cbStruct;
    // Signer's certificate first, the chain's last certificate (its root) last.
    DWORD csCertChain;
    CRYPT_PROVIDER_CERT* pasCertChain;
    // This signer's own status, by the codes of WinVerifyTrust.
    DWORD dwError;
};

struct CRYPT_PROVIDER_DATA {
    DWORD cbStruct;
    WINTRUST_DATA* pWintrustData;
    DWORD csSigners;
    CRYPT_PROVIDER_SGNR* pasSigners;
};

// Verifies the file of pWVTData (WTD_CHOICE_FILE only). Each signer is judged by itself and
// its status kept in its dwError:
// - a signature or digest that does not match the file, or a signature that carries its own
//   content: TRUST_E_SUBJECT_NOT_TRUSTED; no certificate for the signer: TRUST_E_NO_SIGNER_CERT;
// - a digest below 256 bits (MD5, SHA-1), or a key or certificate signature in the chain
//   below 112 bits of strength (RSA below 2048 bits): CRYPT_E_SECURITY_SETTINGS;
// - a root the store rejects or does not trust for code signing: TRUST_E_EXPLICIT_DISTRUST;
//   no path to a root: CERT_E_CHAINING; a certificate whose issuer's signature does not
//   verify: TRUST_E_CERT_SIGNATURE; an expired or not yet valid certificate: CERT_E_EXPIRED;
//   an extended key usage of the signer or an intermediate that leaves out code signing, or a
//   key usage of the signer without digitalSignature: CERT_E_WRONG_USAGE; other chain faults
//   TRUST_E_FAIL;
// - a chain that is sound but ends in a root the store does not hold: CERT_E_UNTRUSTEDROOT;
// - else 0.
// The answer is 0 when a signer has 0, else CERT_E_UNTRUSTEDROOT when a signer has that, else
// the first signer's status. Before any signer is looked at:
// - a file larger than 4 GiB: TRUST_E_SUBJECT_FORM_UNKNOWN, before anything is read;
// - no trailer, a trailer that is not a PKCS #7 one or claims more than 1 MiB of signature, or
//   a signature without signers or with more than 16: TRUST_E_NOSIGNATURE.
// The file's content is hashed once for each distinct digest algorithm its signers name.
// A path to no file gives ERROR_FILE_NOT_FOUND, one to a directory or another file that is
// not a regular file ERROR_ACCESS_DENIED. With WTD_STATEACTION_VERIFY a readable file leaves
// its provider data in hWVTStateData until a call with WTD_STATEACTION_CLOSE releases it.
LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);

// The provider data of a verify call's state; null for a null state.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE hStateData);
// Signer idxSigner, or null; this provider records no counter-signers.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* pProvData, DWORD idxSigner,
                                                    BOOL fCounterSigner, DWORD idxCounterSigner);
// Certificate idxCert of the signer's chain, or null.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* pSgnr, DWORD idxCert);

// How many digests the calling thread's last WinVerifyTrust ran over a file's content; for
// tests, which cannot see the cost of hashing otherwise.
std::size_t WinVerifyTrustContentDigests();
