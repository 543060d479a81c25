#pragma once

#include <cstdint>
#include <string>

#include "platform/crypt32.h"

namespace Corvanta::PellixServices {

// What VerifyBinarySignature found; no other value is returned.
enum BinarySignatureResult : int32_t {
    // Valid signature (or one refused only for an untrusted root that is the pinned root) by
    // an accepted signer.
    kBinarySignatureValid = 0,
    // Refused by the trust provider for a reason not listed below, such as an expired certificate.
    kBinarySignatureRefused = 1,
    // Empty path or no such file.
    kBinaryNotFound = 2,
    kBinaryNotSigned = 3,
    // The trust provider kept no data about the signers.
    kBinaryNoProviderData = 4,
    // Distrusted or untrusted certificate, untrusted root that is not the pinned one, a chain
    // that reaches no root, no signer, or no signer whose name is accepted.
    kBinarySignerNotTrusted = 5,
};

// Settings key of the SHA-256 digest (hexadecimal) of the DER encoding of the maker's root
// certificate, which is accepted even when the machine's trust store does not hold it.
inline constexpr const char* kPinnedRootDigestSetting = "codeSignature.pinnedRootDigest";

// Whether the executable at `path` (UTF-8) carries a valid code signature by a signer whose
// simple display name is an entry of `acceptedSigners` (entries each ended by a NUL byte): one
// signer must pass every check by itself. When `description` is not null it receives that
// signer's name and serial number, or the first signer's when none passes. Logs nothing and
// keeps no state.
int32_t VerifyBinarySignature(const std::string& path, const std::string& acceptedSigners, std::string* description);

// The subject's simple display name (UTF-8 here); empty for a null certificate.
std::string GetCertificateDisplayName(PCCERT_CONTEXT certificate);
// Replaces *description by "Name of signer: <name> Serial number: <serial in lower-case
// hexadecimal, most significant byte first>"; answers whether it is non-empty.
bool GetSignerDescription(PCCERT_CONTEXT certificate, std::string* description);
bool IsSignerAccepted(PCCERT_CONTEXT certificate, const std::string& acceptedSigners);
// Whether `name` equals an entry of the NUL-terminated entries of `list`, byte for byte; bytes
// after the last NUL belong to no entry.
bool ContainsListEntry(const std::string& list, const std::string& name);

}  // namespace Corvanta::PellixServices
