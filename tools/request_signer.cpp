#include "request_signer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#ifndef PXIPC_DEFAULT_SIGNING_KEY_FILE
#error "PXIPC_DEFAULT_SIGNING_KEY_FILE must name the shipped product signing key"
#endif

namespace PxIpcClient {

struct RequestSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

std::string RequestSigner::DefaultKeyPath() {
    const char* path = std::getenv("PXIPC_SIGNING_KEY");
    return (path != nullptr && *path != '\0') ? path : PXIPC_DEFAULT_SIGNING_KEY_FILE;
}

std::unique_ptr<RequestSigner> RequestSigner::FromPemFile(const std::string& path, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        error = "cannot open the signing key " + path;
        return nullptr;
    }
    auto key = std::make_unique<Key>();
    key->pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key->pkey == nullptr || EVP_PKEY_get_base_id(key->pkey) != EVP_PKEY_RSA) {
        error = "the signing key " + path + " is not an RSA private key";
        return nullptr;
    }
    return std::unique_ptr<RequestSigner>(new RequestSigner(std::move(key)));
}

RequestSigner::RequestSigner(std::unique_ptr<Key> key) : key_(std::move(key)) {}
RequestSigner::~RequestSigner() = default;

std::string RequestSigner::Sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
        return {};
    }
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
        return {};
    }
    signature.resize(length);
    // The server takes the signature least significant byte first.
    std::reverse(signature.begin(), signature.end());
    std::string encoded(4 * ((signature.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), signature.data(),
                                        static_cast<int>(signature.size()));
    encoded.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return encoded;
}

}  // namespace PxIpcClient
