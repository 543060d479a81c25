#pragma once

// RSA and AES key material made fresh by the tests with OpenSSL, in the text forms the
// cryptor reads (base64 or PEM of PKCS #1 DER), plus OpenSSL reference operations to compare
// the cryptor's results against. Header-only: the test binaries link OpenSSL already.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace PxIpcTest {

using Bytes = std::vector<uint8_t>;

inline std::string Base64(const Bytes& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

inline std::string Pem(const Bytes& der, const std::string& label) {
    const std::string body = Base64(der);
    std::string text = "-----BEGIN " + label + "-----\n";
    for (size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
    return text + "-----END " + label + "-----\n";
}

inline Bytes RandomBytes(size_t n) {
    Bytes bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
    return bytes;
}

inline Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// One RSA key pair and its PKCS #1 texts.
class RsaTestKey {
public:
    explicit RsaTestKey(unsigned bits) {
        EVP_PKEY* key = EVP_RSA_gen(bits);
        if (!key) throw std::runtime_error("EVP_RSA_gen");
        key_.reset(key);
        privateDer_ = Encode(&i2d_PrivateKey);
        publicDer_ = Encode(&i2d_PublicKey);
    }

    EVP_PKEY* Key() const { return key_.get(); }
    const Bytes& PrivateDer() const { return privateDer_; }
    const Bytes& PublicDer() const { return publicDer_; }
    std::string PrivateBase64() const { return Base64(privateDer_); }
    std::string PublicBase64() const { return Base64(publicDer_); }
    std::string PrivatePem() const { return Pem(privateDer_, "RSA PRIVATE KEY"); }
    std::string PublicPem() const { return Pem(publicDer_, "RSA PUBLIC KEY"); }

    // Subject-public-key-info PEM, the form the openssl command-line tool verifies with.
    std::string PublicInfoPem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(n));
    }

    // RSASSA-PKCS1-v1_5 over SHA-256, in PKCS #1 octet order.
    Bytes Sign(const Bytes& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        size_t n = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size());
        Bytes signature(n);
        if (EVP_DigestSign(ctx.get(), signature.data(), &n, data.data(), data.size()) != 1)
            throw std::runtime_error("EVP_DigestSign");
        signature.resize(n);
        return signature;
    }

    bool Verify(const Bytes& data, const Bytes& signature) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
    }

    // RSAES-PKCS1-v1_5.
    Bytes Encrypt(const Bytes& plain) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
        size_t n = 0;
        EVP_PKEY_encrypt_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size());
        Bytes cipher(n);
        if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &n, plain.data(), plain.size()) != 1)
            throw std::runtime_error("EVP_PKEY_encrypt");
        cipher.resize(n);
        return cipher;
    }

    Bytes Decrypt(const Bytes& cipher) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
        size_t n = 0;
        EVP_PKEY_decrypt_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, cipher.data(), cipher.size());
        Bytes plain(n);
        if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, cipher.data(), cipher.size()) != 1)
            throw std::runtime_error("EVP_PKEY_decrypt");
        plain.resize(n);
        return plain;
    }

private:
    Bytes Encode(int (*encode)(const EVP_PKEY*, unsigned char**)) const {
        unsigned char* der = nullptr;
        const int n = encode(key_.get(), &der);
        if (n <= 0) throw std::runtime_error("DER encoding");
        Bytes bytes(der, der + n);
        OPENSSL_free(der);
        return bytes;
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
    Bytes privateDer_;
    Bytes publicDer_;
};

// Made once per test binary: key generation is the slow part of these tests.
inline const RsaTestKey& SharedRsaKey2048() {
    static const RsaTestKey key(2048);
    return key;
}

// AES-256-CBC with PKCS #7 padding of the whole input (decrypt: and its removal).
inline Bytes ReferenceAesCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& input) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(input.size() + 32);
    int n = 0, tail = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        throw std::runtime_error("reference AES failed");
    }
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

}  // namespace PxIpcTest
