#pragma once

// Request envelopes as a product builds them, signed with the product signing key shipped in
// config/ (the partner of the default public key), for tests that speak frames directly.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "product_client.h"
#include "request_signer.h"

namespace PxIpcTest {

using PxIpcClient::NowSeconds;

inline const PxIpcClient::RequestSigner& ProductSigner() {
    static const auto signer = [] {
        std::string error;
        auto loaded = PxIpcClient::RequestSigner::FromPemFile(
            std::string(PXIPC_SOURCE_DIR) + "/config/pxipc-product-signing-key.pem", error);
        if (!loaded) throw std::runtime_error(error);
        return loaded;
    }();
    return *signer;
}

// The envelope of one request: signed when the name is a signed one, stamped with `timestamp`.
inline std::string RequestText(const std::string& name, const std::string& sessionId,
                               const Json::Value& body = Json::Value(), int64_t timestamp = NowSeconds()) {
    return PxIpcClient::BuildRequest(name, sessionId, body, timestamp, &ProductSigner());
}

inline std::vector<char> RequestBytes(const std::string& name, const std::string& sessionId,
                                      const Json::Value& body = Json::Value(), int64_t timestamp = NowSeconds()) {
    const std::string text = RequestText(name, sessionId, body, timestamp);
    return std::vector<char>(text.begin(), text.end());
}

}  // namespace PxIpcTest
