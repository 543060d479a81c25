#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/settings.h"

namespace Corvanta::PellixServices {

// The table that the stored key texts are combined with, byte i with entry i mod 62.
using ScrambleTable = std::array<uint8_t, 62>;

// The default key material in its stored form, as the settings file keeps it: the RSA key
// texts scrambled and base64-encoded (the private key in three pieces), the AES key and IV
// as base64 of their RSA ciphertexts.
struct StoredKeyMaterial {
    ScrambleTable table{};
    std::array<std::string, 3> privateKeyParts;
    std::string publicKey;
    std::string aesKey;
    std::string aesIv;
};

// The four texts the default cryptor is built from. Their buffers are wiped on destruction.
struct DefaultKeyMaterial {
    DefaultKeyMaterial() = default;
    DefaultKeyMaterial(const DefaultKeyMaterial&) = delete;
    DefaultKeyMaterial& operator=(const DefaultKeyMaterial&) = delete;
    DefaultKeyMaterial(DefaultKeyMaterial&&) = default;
    DefaultKeyMaterial& operator=(DefaultKeyMaterial&&) = default;
    ~DefaultKeyMaterial();

    std::string privateKey;
    std::string publicKey;
    std::string aesKey;
    std::string aesIv;
};

// Settings keys of the stored key material.
inline constexpr const char* kScrambleTableSetting = "cryptor.scrambleTable";
inline constexpr const char* kPrivateKeyPartsSetting = "cryptor.privateKeyParts";
inline constexpr const char* kPublicKeySetting = "cryptor.publicKey";
inline constexpr const char* kAesKeySetting = "cryptor.aesKey";
inline constexpr const char* kAesIvSetting = "cryptor.aesIv";

// Throws StdUtil::SettingsError when a key is missing or malformed.
StoredKeyMaterial ReadStoredKeyMaterial(const StdUtil::Settings& settings);

// Standard base64 that never fails: decoding stops at the first character outside the
// alphabet ("=" padding included) and drops the bits left over.
std::string Base64DecodeText(const std::string& text);

// Byte i of the output is input byte i XOR the complement of table entry i mod 62. Leaves
// the output unchanged when the work buffer cannot be allocated.
void DescrambleKeyText(std::string input, std::string* output, const ScrambleTable& table);

// Base64DecodeText, then DescrambleKeyText.
void DecodeStoredKey(std::string stored, std::string* output, const ScrambleTable& table);

// The private key text: the three stored pieces decoded and joined in order. Always true.
bool LoadStoredPrivateKey(const StoredKeyMaterial& stored, std::string* output);

// The texts the default cryptor imports.
DefaultKeyMaterial DecodeKeyMaterial(const StoredKeyMaterial& stored);

}  // namespace Corvanta::PellixServices
