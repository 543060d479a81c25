/*
 * Follows the default key material from its stored text to working keys: base64 decoding, the XOR
 * step with a repeating 62-entry table, and loading from the settings. The shipped settings are
 * decoded and handed to OpenSSL, which confirms that the stored halves, the PEM file and the two
 * AES ciphertexts belong together. Malformed settings must be rejected while they are read, before
 * any decoding. The last test runs the deployment script on a copy of the settings and checks the
 * permissions and content it leaves behind.
 */
#include "security/default_key_material.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "foundation/settings.h"
#include "support/test_environment.h"

namespace {

using namespace Corvanta::PellixServices;
using Corvanta::StdUtil::Settings;
using Corvanta::StdUtil::SettingsError;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Decoding never fails; it returns the whole bytes gathered before the stop. "QU*D" gives two
// characters, 12 bits, hence one byte "A" and four bits dropped. "+/+/" is 62, 63, 62, 63 in
// six-bit groups, which regroup to fb ff bf.
TEST(Base64DecodeText, StopsAtTheFirstCharacterOutsideTheAlphabet) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"QUJD", "ABC"},
        {"QUJD=QUJD", "ABC"},  // the fifth character ends the text
        {"QUI=", "AB"},
        {"QQ", "A"},  // the leftover four bits are dropped
        {"QUJD\nRA==", "ABC"},
        {"QU*D", "A"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAAA", std::string(3, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64DecodeText(c.text), c.bytes) << c.text;
}

TEST(DescrambleKeyText, CombinesByteIWithTheComplementOfEntryIMod62) {
    ScrambleTable table;
    // Multiplying by 7, an odd number, gives 62 different values modulo 256, so using a wrong
    // entry shows up. The last one wraps: 61 * 7 + 3 = 430, stored as 174.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7 + 3);

    // Old content must vanish even when the input is empty and no byte is written.
    std::string output = "left over";
    DescrambleKeyText("", &output, table);
    EXPECT_EQ(output, "");

    // 130 bytes run through the table twice and then use six more entries, so the wrap is tested
    // at 62 and again at 124.
    const std::string input(130, '\x5a');
    DescrambleKeyText(input, &output, table);
    ASSERT_EQ(output.size(), input.size());
    for (size_t i : {0u, 1u, 61u, 62u, 63u, 124u, 129u}) {
        // The complement is computed as an int, and the cast cuts it back to a byte. For byte 0
        // the entry is 3, its complement fc, and 5a XOR fc gives a6.
        EXPECT_EQ(static_cast<uint8_t>(output[i]), static_cast<uint8_t>(0x5a ^ ~table[i % 62])) << "byte " << i;
    }
    EXPECT_EQ(output[62], output[0]);

    // Scrambling is its own inverse, so a stored text decodes back through DecodeStoredKey.
    std::string again;
    DescrambleKeyText(output, &again, table);
    EXPECT_EQ(again, input);
}

// The shipped settings hold one key pair: the private key that products sign with (the PEM
// file beside the settings), the same private key and its public half in the stored form,
// and AES key and IV ciphertexts that the private key decrypts to 32 and 16 bytes.
TEST(DefaultKeyMaterial, ShippedSettingsDecodeToTheProductSigningKeyPair) {
    const Settings settings = Settings::Load(Settings::DefaultFilePath());
    const DefaultKeyMaterial material = DecodeKeyMaterial(ReadStoredKeyMaterial(settings));

    const std::string privateDer = Base64DecodeText(material.privateKey);
    // d2i_PrivateKey moves the pointer it is given past the bytes it parsed, so it gets a separate
    // cursor, which is set anew for the public key.
    const auto* cursor = reinterpret_cast<const unsigned char*>(privateDer.data());
    Key privateKey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(privateDer.size())), EVP_PKEY_free);
    ASSERT_TRUE(privateKey) << "the stored private key is not a PKCS #1 RSAPrivateKey";
    EXPECT_EQ(EVP_PKEY_get_bits(privateKey.get()), 2048);

    const std::string publicDer = Base64DecodeText(material.publicKey);
    cursor = reinterpret_cast<const unsigned char*>(publicDer.data());
    Key publicKey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(publicDer.size())), EVP_PKEY_free);
    ASSERT_TRUE(publicKey) << "the stored public key is not a PKCS #1 RSAPublicKey";
    // EVP_PKEY_eq compares the public parts and returns 1 only for a match; a mismatch is 0 and
    // errors are negative, so the test compares with 1 instead of testing for non-zero.
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), publicKey.get()), 1);

    const std::string pemPath = std::string(PXIPC_SOURCE_DIR) + "/config/pxipc-product-signing-key.pem";
    FILE* pem = std::fopen(pemPath.c_str(), "r");
    ASSERT_NE(pem, nullptr) << pemPath;
    Key signingKey(PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr), EVP_PKEY_free);
    // Closed before the assertion, which would otherwise leave the test with the file still open.
    std::fclose(pem);
    ASSERT_TRUE(signingKey);
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), signingKey.get()), 1);

    for (const auto& [text, size] : {std::pair{&material.aesKey, 32u}, std::pair{&material.aesIv, 16u}}) {
        // A 2048-bit RSA ciphertext has 256 bytes, and base64 turns these into 86 groups of four
        // characters, 344 in all.
        EXPECT_EQ(text->size(), 344u);
        const std::string cipher = Base64DecodeText(*text);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(privateKey.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
        // OpenSSL wants room for a full modulus here, although the plaintext is only 32 or 16
        // bytes. plainLength goes in as the capacity and comes back as the real length.
        unsigned char plain[256];
        size_t plainLength = sizeof plain;
        ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain, &plainLength,
                                   reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()),
                  1);
        EXPECT_EQ(plainLength, size);
    }
}

TEST(DefaultKeyMaterial, MalformedStoredMaterialIsASettingsError) {
    // 124 hex digits make the 62 entries of a full table, so the cases that use it fail only for
    // their missing piece or IV.
    const std::string table(124, 'a');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"short table", R"({"cryptor": {"scrambleTable": "abab", "privateKeyParts": ["a", "b", "c"],
                           "publicKey": "p", "aesKey": "k", "aesIv": "v"}})"},
        {"two pieces", R"({"cryptor": {"scrambleTable": ")" + table + R"(", "privateKeyParts": ["a", "b"],
                          "publicKey": "p", "aesKey": "k", "aesIv": "v"}})"},
        {"no IV", R"({"cryptor": {"scrambleTable": ")" + table + R"(", "privateKeyParts": ["a", "b", "c"],
                     "publicKey": "p", "aesKey": "k"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(ReadStoredKeyMaterial(Settings::FromText(c.text, c.name)), SettingsError) << c.name;
    }
}

// The settings file holds the private key too, merely scrambled: the deployment script writes
// it as privately as the PEM file, also over a settings file that was readable before.
TEST(DefaultKeyMaterial, DeploymentScriptWritesTheSettingsAsPrivatelyAsTheKey) {
    // Where the openssl tool cannot be run, the test is skipped instead of failed.
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl tool not installed";
    PxIpcTest::ScopedTestEnvironment env;
    const std::filesystem::path settingsPath = env.Root() / "settings.json";
    const std::filesystem::path keyPath = env.Root() / "signing-key.pem";
    std::filesystem::copy_file(Settings::DefaultFilePath(), settingsPath);
    // The copy starts out readable by group and others, so the 0600 found below must come from the
    // script and not from the way the file was created.
    std::filesystem::permissions(settingsPath, std::filesystem::perms(0644));
    // Replacing the keys of a settings file that exists takes --force.
    const std::string command = std::string("python3 '") + PXIPC_SOURCE_DIR +
                                "/scripts/make-key-material.py' --settings '" + settingsPath.string() +
                                "' --signing-key '" + keyPath.string() + "' --force >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    for (const auto& path : {settingsPath, keyPath}) {
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type bits that st_mode also holds.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
    // Reads the new settings back through the normal path, so a file with the right permissions
    // but unusable content fails too.
    const DefaultKeyMaterial material = DecodeKeyMaterial(ReadStoredKeyMaterial(Settings::Load(settingsPath.string())));
    EXPECT_FALSE(material.privateKey.empty());
}

}  // namespace
