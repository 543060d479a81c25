#pragma once

// The subset of the CNG (bcrypt) interface that the cryptor uses, implemented over OpenSSL 3.
// Names, blob layouts, property names and status codes are those of the Windows interface, so
// the code above this layer reads as it would on Windows. Algorithms: "RSA" (PKCS #1 v1.5
// encryption and signatures), "AES" (CBC, the chaining value kept in the key between calls; PKCS #7
// padding only when asked) and "SHA256". Handles are opaque; none is safe for concurrent use.

#include "platform/ntstatus.h"
#include "platform/win_types.h"

using UCHAR = unsigned char;
using PUCHAR = UCHAR*;

using BCRYPT_HANDLE = PVOID;
using BCRYPT_ALG_HANDLE = PVOID;
using BCRYPT_KEY_HANDLE = PVOID;
using BCRYPT_HASH_HANDLE = PVOID;

// Algorithm identifiers and the one provider name this layer answers to (null means it too).
inline constexpr LPCWSTR BCRYPT_RSA_ALGORITHM = L"RSA";
inline constexpr LPCWSTR BCRYPT_AES_ALGORITHM = L"AES";
inline constexpr LPCWSTR BCRYPT_SHA256_ALGORITHM = L"SHA256";
inline constexpr LPCWSTR MS_PRIMITIVE_PROVIDER = L"Microsoft Primitive Provider";

// Properties.
inline constexpr LPCWSTR BCRYPT_OBJECT_LENGTH = L"ObjectLength";
inline constexpr LPCWSTR BCRYPT_BLOCK_LENGTH = L"BlockLength";
inline constexpr LPCWSTR BCRYPT_HASH_LENGTH = L"HashDigestLength";
inline constexpr LPCWSTR BCRYPT_KEY_STRENGTH = L"KeyStrength";
inline constexpr LPCWSTR BCRYPT_CHAINING_MODE = L"ChainingMode";
inline constexpr LPCWSTR BCRYPT_INITIALIZATION_VECTOR = L"IV";
inline constexpr LPCWSTR BCRYPT_CHAIN_MODE_CBC = L"ChainingModeCBC";

// Blob types.
inline constexpr LPCWSTR BCRYPT_RSAPRIVATE_BLOB = L"RSAPRIVATEBLOB";
inline constexpr LPCWSTR BCRYPT_RSAPUBLIC_BLOB = L"RSAPUBLICBLOB";
inline constexpr LPCWSTR LEGACY_RSAPRIVATE_BLOB = L"CAPIPRIVATEBLOB";
inline constexpr LPCWSTR BCRYPT_KEY_DATA_BLOB = L"KeyDataBlob";

// Flags of BCryptEncrypt and BCryptDecrypt: block padding (PKCS #7) for symmetric keys, the
// padding scheme for RSA keys.
inline constexpr ULONG BCRYPT_BLOCK_PADDING = 0x1;
inline constexpr ULONG BCRYPT_PAD_NONE = 0x1;
inline constexpr ULONG BCRYPT_PAD_PKCS1 = 0x2;

// Blob magics, little-endian: "RSA1", "RSA2", "KDBM".
inline constexpr ULONG BCRYPT_RSAPUBLIC_MAGIC = 0x31415352;
inline constexpr ULONG BCRYPT_RSAPRIVATE_MAGIC = 0x32415352;
inline constexpr ULONG BCRYPT_KEY_DATA_BLOB_MAGIC = 0x4d42444b;
inline constexpr ULONG BCRYPT_KEY_DATA_BLOB_VERSION1 = 1;

// The header of "RSAPUBLICBLOB" and "RSAPRIVATEBLOB": public exponent, modulus and (private
// blob) the two primes follow, big-endian, with the lengths given here.
struct BCRYPT_RSAKEY_BLOB {
    ULONG Magic;
    ULONG BitLength;
    ULONG cbPublicExp;
    ULONG cbModulus;
    ULONG cbPrime1;
    ULONG cbPrime2;
};
static_assert(sizeof(BCRYPT_RSAKEY_BLOB) == 24);

// The header of "KeyDataBlob": cbKeyData key bytes follow.
struct BCRYPT_KEY_DATA_BLOB_HEADER {
    ULONG dwMagic;
    ULONG dwVersion;
    ULONG cbKeyData;
};
static_assert(sizeof(BCRYPT_KEY_DATA_BLOB_HEADER) == 12);

// Names the digest algorithm of a PKCS #1 v1.5 signature ("SHA256").
struct BCRYPT_PKCS1_PADDING_INFO {
    LPCWSTR pszAlgId;
};

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags);
// Text values ("ChainingMode") are wide texts with their terminator; cbInput counts bytes.
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);

// Symmetric key from a "KeyDataBlob". The key lives in pbKeyObject (at least "ObjectLength"
// bytes, kept alive by the caller until BCryptDestroyKey) or, when it is null, in memory of
// this layer.
NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                         BCRYPT_KEY_HANDLE* phKey, PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbInput, ULONG cbInput,
                         ULONG dwFlags);
NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                             BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);

// With a null pbOutput, *pcbResult receives the size the call needs. An RSA decryption
// reports the plaintext's own length.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);

// RSA PKCS #1 v1.5 signatures over a digest; the signature is in PKCS #1 octet order.
NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput,
                        ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                               PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags);
