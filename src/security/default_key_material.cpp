#include "security/default_key_material.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "foundation/text_utils.h"

namespace Corvanta::PellixServices {

namespace {

void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

DefaultKeyMaterial::~DefaultKeyMaterial() {
    Wipe(privateKey);
    Wipe(publicKey);
    Wipe(aesKey);
    Wipe(aesIv);
}

StoredKeyMaterial ReadStoredKeyMaterial(const StdUtil::Settings& settings) {
    StoredKeyMaterial stored;
    const std::string table = settings.GetHexBytes(kScrambleTableSetting);
    if (table.size() != stored.table.size()) {
        throw StdUtil::SettingsError(std::string("The setting \"") + kScrambleTableSetting + "\" in \"" +
                                     settings.Origin() + "\" must hold 62 bytes");
    }
    std::memcpy(stored.table.data(), table.data(), table.size());

    const std::vector<std::string> parts = settings.GetStringList(kPrivateKeyPartsSetting);
    if (parts.size() != stored.privateKeyParts.size()) {
        throw StdUtil::SettingsError(std::string("The setting \"") + kPrivateKeyPartsSetting + "\" in \"" +
                                     settings.Origin() + "\" must hold 3 pieces");
    }
    for (size_t i = 0; i < parts.size(); ++i) stored.privateKeyParts[i] = parts[i];
    stored.publicKey = settings.GetString(kPublicKeySetting);
    stored.aesKey = settings.GetString(kAesKeySetting);
    stored.aesIv = settings.GetString(kAesIvSetting);
    return stored;
}

std::string Base64DecodeText(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = Corvanta::StdUtil::Base64Value(c);
        if (value < 0) break;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

void DescrambleKeyText(std::string input, std::string* output, const ScrambleTable& table) {
    const size_t length = input.size();
    std::unique_ptr<char[]> work(new (std::nothrow) char[length + 1]);
    if (!work) {
        Wipe(input);
        return;
    }
    std::memset(work.get(), 0, length + 1);
    for (size_t i = 0; i < length; ++i) {
        work[i] = static_cast<char>(static_cast<uint8_t>(input[i]) ^ static_cast<uint8_t>(~table[i % table.size()]));
    }
    output->assign(work.get(), length);
    OPENSSL_cleanse(work.get(), length + 1);
    Wipe(input);
}

void DecodeStoredKey(std::string stored, std::string* output, const ScrambleTable& table) {
    DescrambleKeyText(Base64DecodeText(stored), output, table);
}

bool LoadStoredPrivateKey(const StoredKeyMaterial& stored, std::string* output) {
    output->clear();
    for (const std::string& part : stored.privateKeyParts) {
        std::string piece;
        DecodeStoredKey(part, &piece, stored.table);
        output->append(piece);
        Wipe(piece);
    }
    return true;
}

DefaultKeyMaterial DecodeKeyMaterial(const StoredKeyMaterial& stored) {
    DefaultKeyMaterial material;
    LoadStoredPrivateKey(stored, &material.privateKey);
    DecodeStoredKey(stored.publicKey, &material.publicKey, stored.table);
    material.aesKey = stored.aesKey;
    material.aesIv = stored.aesIv;
    return material;
}

}  // namespace Corvanta::PellixServices
