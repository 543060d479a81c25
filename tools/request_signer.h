#pragma once

#include <memory>
#include <string>

namespace PxIpcClient {

// Signs request payloads as a product does: RSASSA-PKCS1-v1_5 with SHA-256 under the product
// signing key, the signature's bytes reversed (least significant first), then base64.
class RequestSigner {
public:
    // The signing key file a product uses: $PXIPC_SIGNING_KEY, else the shipped PEM file.
    static std::string DefaultKeyPath();

    // Null with error set when the file cannot be read as an RSA private key.
    static std::unique_ptr<RequestSigner> FromPemFile(const std::string& path, std::string& error);

    ~RequestSigner();
    RequestSigner(const RequestSigner&) = delete;
    RequestSigner& operator=(const RequestSigner&) = delete;

    // The "Signature" text for a payload written as text; empty when signing fails.
    std::string Sign(const std::string& text) const;

private:
    struct Key;
    explicit RequestSigner(std::unique_ptr<Key> key);
    std::unique_ptr<Key> key_;
};

}  // namespace PxIpcClient
