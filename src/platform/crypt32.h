#pragma once

// The CryptoAPI calls that the library uses: the two decoders of the cryptor (base64 and PEM
// text to bytes, PKCS #1 RSA keys (DER) to the key blobs that BCryptImportKeyPair reads), and
// the certificate name and digest calls of the code-signature check. Failures set the thread's
// last error (GetLastError).

#include "platform/win_types.h"

// Formats of CryptStringToBinaryA.
inline constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x0;  // PEM: "-----BEGIN ...-----" lines
inline constexpr DWORD CRYPT_STRING_BASE64 = 0x1;

// Encoding types and structure types of CryptDecodeObjectEx.
inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;
// A PKCS #1 RSAPrivateKey, decoded to the CryptoAPI private key blob ("CAPIPRIVATEBLOB").
inline const LPCSTR PKCS_RSA_PRIVATE_KEY = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(43));
// A PKCS #1 RSAPublicKey, decoded to a CNG "RSAPUBLICBLOB".
inline const LPCSTR CNG_RSA_PUBLIC_KEY_BLOB = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(72));

// Last-error codes of the decoders besides the Win32 ones (ERROR_INVALID_DATA,
// ERROR_MORE_DATA, ERROR_INVALID_PARAMETER).
inline constexpr DWORD CRYPT_E_ASN1_CORRUPT = 0x80093100;
inline constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102;
inline constexpr DWORD CRYPT_E_ASN1_LARGE = 0x80093104;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

struct CRYPT_DECODE_PARA;
using PCRYPT_DECODE_PARA = CRYPT_DECODE_PARA*;

// Decodes base64 (whitespace allowed, "=" padding only at the end) or, with
// CRYPT_STRING_BASE64HEADER, the base64 between a PEM begin line and its end line.
// cchString 0 means the text ends at its NUL. With a null pbBinary only *pcbBinary is set;
// a buffer that is too small gives ERROR_MORE_DATA. Text that does not decode gives
// ERROR_INVALID_DATA.
BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags);

// Decodes PKCS_RSA_PRIVATE_KEY or CNG_RSA_PUBLIC_KEY_BLOB; dwFlags must be 0 and
// pDecodePara null. Size queries and ERROR_MORE_DATA as above; DER that does not parse gives
// one of the CRYPT_E_ASN1_ codes.
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo);

// A certificate as the trust provider hands it out: its DER encoding and the decoded fields
// the library reads. The owner (the trust provider's state) keeps every pointer alive.
struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};

struct CERT_INFO {
    DWORD dwVersion;
    // The DER INTEGER's content octets, least significant byte first.
    CRYPT_INTEGER_BLOB SerialNumber;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HANDLE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// The subject's first common name, else organisational unit, organisation or e-mail
// attribute, else the first e-mail address of its alternative names.
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;

// Writes the subject's name of the given type. The narrow texts of this platform are UTF-8,
// so the name comes as UTF-8. Returns the characters written with the closing NUL (the name
// is cut to cchNameString - 1 characters); with a null buffer or a zero size, the size a
// buffer needs. A certificate that cannot be read, an unknown type or flags other than 0 give
// the empty name (1).
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString);

// Not a CNG algorithm this layer hashes with.
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;

// The digest of an encoded certificate with a CNG hash algorithm ("SHA256" only). Size queries
// and ERROR_MORE_DATA as for the decoders; a null pcbComputedHash or flags other than 0 give
// ERROR_INVALID_PARAMETER, another algorithm NTE_BAD_ALGID.
BOOL CryptHashCertificate2(LPCWSTR pwszCNGHashAlgid, DWORD dwFlags, void* pvReserved, const BYTE* pbEncoded,
                           DWORD cbEncoded, BYTE* pbComputedHash, DWORD* pcbComputedHash);
