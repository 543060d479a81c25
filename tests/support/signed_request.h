#pragma once

// Builds request envelopes as a product does, signing the payload of the signed request names
// with the product signing key shipped in config/ (the partner of the default public key).

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "sso/json_text.h"
#include "sso/message_codec.h"

namespace PxIpcTest {

inline int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string ProductSigningKeyPath() {
    return std::string(PXIPC_SOURCE_DIR) + "/config/pxipc-product-signing-key.pem";
}

// The base64 text of the RSA-SHA256 signature of `text`, least significant byte first.
inline std::string SignText(const std::string& text) {
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(ProductSigningKeyPath().c_str(), "r"), &fclose);
    if (!file) throw std::runtime_error("cannot open " + ProductSigningKeyPath());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("cannot read the product signing key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t size = 0;
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    std::vector<unsigned char> signature(size);
    if (EVP_DigestSign(context.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    signature.resize(size);
    std::vector<unsigned char> reversed(signature.rbegin(), signature.rend());
    std::string encoded(4 * ((reversed.size() + 2) / 3) + 1, '\0');
    encoded.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), reversed.data(),
                                   static_cast<int>(reversed.size())));
    return encoded;
}

// The envelope of one request: signed when the name is a signed one, stamped with `timestamp`.
inline std::string RequestText(const std::string& name, const std::string& sessionId,
                               const Json::Value& body = Json::Value(), int64_t timestamp = NowSeconds()) {
    Json::Value root(Json::objectValue);
    Json::Value& payload = root["Payload"];
    payload["MessageId"] = name;
    payload["SessionId"] = sessionId;
    if (!body.isNull()) payload["Body"] = body;
    root["Authorization"]["Timestamp"] = static_cast<Json::Int64>(timestamp);
    if (Corvanta::PellixServices::IsSignedRequest(name)) {
        root["Authorization"]["Signature"] = SignText(Corvanta::PellixServices::JsonToString(payload));
    }
    return Corvanta::PellixServices::JsonToString(root);
}

inline std::vector<char> RequestBytes(const std::string& name, const std::string& sessionId,
                                      const Json::Value& body = Json::Value(),
                                      int64_t timestamp = NowSeconds()) {
    const std::string text = RequestText(name, sessionId, body, timestamp);
    return std::vector<char>(text.begin(), text.end());
}

}  // namespace PxIpcTest
