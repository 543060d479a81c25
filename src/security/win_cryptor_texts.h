#pragma once

// Failure texts of WinCryptor, kept in one place. Texts that end in "0x" are completed with a
// status or error code in hexadecimal, ": " and the code's message text.
namespace WinCryptorText {

// Arguments and keys.
inline constexpr const wchar_t* kInvalidArgument = L"Invalid input argument";
inline constexpr const wchar_t* kPublicKeyNull = L"Public key is null";
inline constexpr const wchar_t* kPrivateKeyNull = L"Private key is null";
inline constexpr const wchar_t* kInsufficientBufferSize = L"Insufficient buffer size";
inline constexpr const wchar_t* kInsufficientBuffer = L"Insufficient buffer";

// Construction.
inline constexpr const wchar_t* kImportPrivateKeyFailed = L"Failed to import private key: ";
inline constexpr const wchar_t* kImportPublicKeyFailed = L"Failed to import public key: ";
inline constexpr const wchar_t* kImportAesKeyFailed = L"Failed to import AES key: ";

// RSA.
inline constexpr const wchar_t* kEncryptFailed = L"BCryptEncrypt failed: 0x";
inline constexpr const wchar_t* kDecryptFailed = L"BCryptDecrypt failed: 0x";
inline constexpr const wchar_t* kEncryptInsufficient = L"BCryptEncrypt failed: Insufficient buffer size";
inline constexpr const wchar_t* kDecryptInsufficient = L"BCryptDecrypt failed: Insufficient buffer size";
inline constexpr const wchar_t* kHashObjectNull = L"Hash Object is null";
inline constexpr const wchar_t* kHashDataFailed = L"BCryptHashData failed: 0x";
inline constexpr const wchar_t* kGetPropertyFailed = L"BCryptGetProperty failed: 0x";
inline constexpr const wchar_t* kFinishHashFailed = L"BCryptFinishHash failed: 0x";
inline constexpr const wchar_t* kSignHashFailed = L"BCryptSignHash failed: 0x";
inline constexpr const wchar_t* kVerifySignatureFailed = L"BCryptVerifySignature failed: 0x";
inline constexpr const wchar_t* kSignDigestAllocation = L"Memory allocation failed during SignMessage";
inline constexpr const wchar_t* kSignatureAllocation = L"Memory allocation failed during SignMessage.";
inline constexpr const wchar_t* kVerifyAllocation = L"Memory allocation failed during VerifyMessage";

// RSA key import.
inline constexpr const wchar_t* kStringToBinaryFailed = L"CryptStringToBinaryA failed: 0x";
inline constexpr const wchar_t* kAllocationFailed = L"Memory allocation failed";
inline constexpr const wchar_t* kParseKeyFailed = L"Failed to parse key: ";
inline constexpr const wchar_t* kAcquireContextFailed = L"Failed to acquire context: 0x";
inline constexpr const wchar_t* kPackBlobFailed = L"Failed to pack BCRYPT_RSAPRIVATE_BLOB.";
inline constexpr const wchar_t* kImportKeyAllocation = L"Memory allocation failed during ImportKey";
inline constexpr const wchar_t* kBlobCopyFailed = L"memcpy_s failed in ImportKey: ";
inline constexpr const wchar_t* kBlobTooLarge = L"Key blob size exceeds DWORD maximum.";
inline constexpr const wchar_t* kKeyTextTooLarge = L"Key text exceeds DWORD maximum.";
inline constexpr const wchar_t* kDecodeBlobFailed = L"Failed to decode blob: 0x";
inline constexpr const wchar_t* kImportKeyFailed = L"Failed to import key: 0x";
inline constexpr const wchar_t* kKeyLengthFailed = L"Failed to get key length: 0x";
inline constexpr const wchar_t* kAsn1Failed = L"ASN.1 parsing failed in Pkcs1DerToBcryptBlob: ";
inline constexpr const char* kBlobCopyPart = "ImportKey blob copy";
inline constexpr const char* kCopyFailedPrefix = "memcpy_s failed for ";
inline constexpr const char* kCopyFailedSuffix = " in Pkcs1DerToBcryptBlob";
inline constexpr const char* kAsn1ReadInteger = "Asn1ReadInteger";
inline constexpr const char* kDerEndsEarly = "DER data ends inside an element";
inline constexpr const char* kDerLengthTooLong = "DER length field is too long";

// AES key import.
inline constexpr const wchar_t* kParseAesKey = L"Failed to parse AES key";
inline constexpr const wchar_t* kParseAesIv = L"Failed to parse AES IV key";
inline constexpr const wchar_t* kAesKeyLength = L"Failed to import AES key: AES key expected length is ";
inline constexpr const wchar_t* kAesIvKeyLength = L"Failed to import AES key: AES IV key expected length is ";
inline constexpr const wchar_t* kActualKeyLength = L", the actual key length is ";
inline constexpr const wchar_t* kParsePlainAesKey = L"Failed to parse non-encrypted AES key from base64: ";
inline constexpr const wchar_t* kParsePlainAesIv = L"Failed to parse non-encrypted AES IV from base64: ";
inline constexpr const wchar_t* kAesIvLength = L"Failed to import AES IV: AES IV expected length is ";
inline constexpr const wchar_t* kActualDecodedLength = L", the actual decoded length is ";
inline constexpr const wchar_t* kImportAesAllocation = L"Memory allocation failed during ImportAESKey";
inline constexpr const wchar_t* kBlockLongerThanIv =
    L"Failed to import AES key. Block length is longer than the provided IV length";
inline constexpr const wchar_t* kImportAesStatus = L"Failed to import AES key: 0x";

// AES.
inline constexpr const wchar_t* kEncryptKeyNull = L"Failed to encrypt using AES. Key handle is null. ";
inline constexpr const wchar_t* kDecryptKeyNull = L"Failed to decrypt using AES. Key handle is null. ";
inline constexpr const wchar_t* kEncryptAesInsufficient = L"EncryptAES failed: Insufficient buffer size";
inline constexpr const wchar_t* kDecryptAesInsufficient = L"DecryptAES failed: Insufficient buffer size";
inline constexpr const wchar_t* kSetPropertyFailed = L"BCryptSetProperty failed: 0x";
inline constexpr const wchar_t* kSetIvFailed = L"BCryptSetProperty failed while setting Initialization Vector: 0x";
inline constexpr const wchar_t* kEncryptBlockFailed = L"EncryptBlockAES failed: 0x";
inline constexpr const wchar_t* kEncryptBlockAllocation = L"Memory allocation failed during EncryptBlockAES";
inline constexpr const wchar_t* kDecryptBlockAllocation = L"Memory allocation failed during DecryptBlockAES";

// Hashing.
inline constexpr const wchar_t* kOpenHashProviderFailed =
    L"BCryptOpenAlgorithmProvider failed during CreateHashObject: 0x";
inline constexpr const wchar_t* kHashPropertyFailed = L"BCryptGetProperty failed during CreateHashObject: 0x";
inline constexpr const wchar_t* kHashObjectAllocation = L"Memory allocation failed during CreateHashObject";
inline constexpr const wchar_t* kCreateHashFailed = L"BCryptCreateHash failed during CreateHashObject: 0x";

}  // namespace WinCryptorText
