#include "platform/crypt32.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bcrypt.h"
#include "platform/win_error.h"
#include "support/rsa_test_keys.h"

using PxIpcTest::Bytes;
using PxIpcTest::SharedRsaKey2048;

namespace {

struct Decoded {
    bool ok;
    std::string bytes;
    DWORD error;
};

Decoded StringToBinary(const std::string& text, DWORD flags) {
    DWORD size = 0;
    SetLastError(0);
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), flags, nullptr, &size, nullptr, nullptr))
        return {false, "", GetLastError()};
    std::string bytes(size, '\0');
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), flags,
                              reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr))
        return {false, "", GetLastError()};
    bytes.resize(size);
    return {true, bytes, 0};
}

DWORD DecodeError(LPCSTR type, const Bytes& der) {
    DWORD size = 0;
    SetLastError(0);
    EXPECT_FALSE(CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), 0, nullptr,
                                     nullptr, &size));
    return GetLastError();
}

Bytes Modulus() {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(SharedRsaKey2048().Key(), OSSL_PKEY_PARAM_RSA_N, &bn);
    Bytes n(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, n.data());
    BN_free(bn);
    return n;
}

}  // namespace

TEST(CryptStringToBinary, Base64AndPemTexts) {
    const std::string pem = "-----BEGIN RSA PUBLIC KEY-----\nQUJD\nREVG\n-----END RSA PUBLIC KEY-----\n";
    struct Case {
        std::string text;
        DWORD flags;
        bool ok;
        std::string bytes;
    };
    const Case cases[] = {
        {"QUJD", CRYPT_STRING_BASE64, true, "ABC"},
        {"QQ==", CRYPT_STRING_BASE64, true, "A"},
        {"QUI=", CRYPT_STRING_BASE64, true, "AB"},
        {"QUI", CRYPT_STRING_BASE64, true, "AB"},
        {" QU\tJD\r\nREVG\n", CRYPT_STRING_BASE64, true, "ABCDEF"},
        {"Q", CRYPT_STRING_BASE64, false, ""},
        {"QQ=A", CRYPT_STRING_BASE64, false, ""},
        {"Q===", CRYPT_STRING_BASE64, false, ""},
        {"QU*D", CRYPT_STRING_BASE64, false, ""},
        {"", CRYPT_STRING_BASE64, false, ""},
        {pem, CRYPT_STRING_BASE64, false, ""},
        {pem, CRYPT_STRING_BASE64HEADER, true, "ABCDEF"},
        {"QUJD", CRYPT_STRING_BASE64HEADER, false, ""},
        {"-----BEGIN A-----\nQUJD\n-----END B-----\n", CRYPT_STRING_BASE64HEADER, false, ""},
        {"-----BEGIN A-----\nQUJD\n", CRYPT_STRING_BASE64HEADER, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Decoded d = StringToBinary(c.text, c.flags);
        EXPECT_EQ(c.ok, d.ok);
        EXPECT_EQ(c.bytes, d.bytes);
        EXPECT_EQ(c.ok ? 0u : ERROR_INVALID_DATA, d.error);
    }
}

TEST(CryptStringToBinary, SizeProtocolAndLength) {
    const std::string text = "QUJDREVG";  // ABCDEF
    BYTE out[6];
    DWORD size = 5;
    EXPECT_FALSE(CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64, out, &size, nullptr, nullptr));
    EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
    EXPECT_EQ(6u, size);
    // An explicit length stops the text early; 0 reads it to its NUL.
    size = sizeof out;
    ASSERT_TRUE(CryptStringToBinaryA(text.c_str(), 4, CRYPT_STRING_BASE64, out, &size, nullptr, nullptr));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(0, std::memcmp(out, "ABC", 3));
    EXPECT_FALSE(CryptStringToBinaryA(nullptr, 4, CRYPT_STRING_BASE64, out, &size, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(CryptDecodeObject, RsaKeyBlobLayouts) {
    const auto& key = SharedRsaKey2048();
    const Bytes n = Modulus();

    DWORD size = 0;
    const Bytes& publicDer = key.PublicDer();
    ASSERT_TRUE(CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, CNG_RSA_PUBLIC_KEY_BLOB, publicDer.data(),
                                    static_cast<DWORD>(publicDer.size()), 0, nullptr, nullptr, &size));
    Bytes blob(size);
    ASSERT_TRUE(CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, CNG_RSA_PUBLIC_KEY_BLOB, publicDer.data(),
                                    static_cast<DWORD>(publicDer.size()), 0, nullptr, blob.data(), &size));
    BCRYPT_RSAKEY_BLOB header;
    std::memcpy(&header, blob.data(), sizeof header);
    EXPECT_EQ(BCRYPT_RSAPUBLIC_MAGIC, header.Magic);
    EXPECT_EQ(2048u, header.BitLength);
    EXPECT_EQ(3u, header.cbPublicExp);
    EXPECT_EQ(256u, header.cbModulus);
    EXPECT_EQ(0u, header.cbPrime1);
    EXPECT_EQ(24u + 3 + 256, blob.size());
    EXPECT_EQ((Bytes{0x01, 0x00, 0x01}), Bytes(blob.begin() + 24, blob.begin() + 27));
    EXPECT_EQ(n, Bytes(blob.begin() + 27, blob.end()));

    // The CryptoAPI private blob: header 07 02 00 00 and the key-exchange algorithm, "RSA2",
    // the bit length, the exponent, then the numbers little-endian.
    const Bytes& privateDer = key.PrivateDer();
    size = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, privateDer.data(),
                                    static_cast<DWORD>(privateDer.size()), 0, nullptr, nullptr, &size));
    EXPECT_EQ(20u + 9 * 128, size);
    blob.assign(size - 1, 0);
    DWORD shortSize = size - 1;
    EXPECT_FALSE(CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, privateDer.data(),
                                     static_cast<DWORD>(privateDer.size()), 0, nullptr, blob.data(), &shortSize));
    EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
    blob.assign(size, 0);
    ASSERT_TRUE(CryptDecodeObjectEx(PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, privateDer.data(),
                                    static_cast<DWORD>(privateDer.size()), 0, nullptr, blob.data(), &size));
    const Bytes expectedHeader = {0x07, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R',  'S',
                                  'A',  '2',  0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(expectedHeader, Bytes(blob.begin(), blob.begin() + 20));
    EXPECT_EQ(Bytes(n.rbegin(), n.rend()), Bytes(blob.begin() + 20, blob.begin() + 20 + 256));
}

TEST(CryptDecodeObject, MalformedDerNamesTheProblem) {
    const Bytes& der = SharedRsaKey2048().PrivateDer();
    const Bytes truncated(der.begin(), der.end() - 1);
    Bytes trailing = der;
    trailing.push_back(0);
    struct Case {
        LPCSTR type;
        Bytes der;
        DWORD error;
    };
    const Case cases[] = {
        {PKCS_RSA_PRIVATE_KEY, truncated, CRYPT_E_ASN1_EOD},
        {PKCS_RSA_PRIVATE_KEY, trailing, CRYPT_E_ASN1_CORRUPT},
        {PKCS_RSA_PRIVATE_KEY, {0x02, 0x01, 0x00}, CRYPT_E_ASN1_BADTAG},
        {PKCS_RSA_PRIVATE_KEY, {}, CRYPT_E_ASN1_EOD},
        {PKCS_RSA_PRIVATE_KEY, SharedRsaKey2048().PublicDer(), CRYPT_E_ASN1_EOD},
        {CNG_RSA_PUBLIC_KEY_BLOB, der, CRYPT_E_ASN1_CORRUPT},
        // A length field of more bytes than any size holds.
        {CNG_RSA_PUBLIC_KEY_BLOB, {0x30, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}, CRYPT_E_ASN1_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der.size());
        EXPECT_EQ(c.error, DecodeError(c.type, c.der));
    }
}
