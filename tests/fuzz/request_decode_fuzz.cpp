// Request decoding: the envelope's JSON text to session, name and body, with the signature
// check of the signed names under the default key material (the partner of the product
// signing key in config/, which signed the seeds).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "fuzz_support.h"
#include "security/process_cryptor.h"
#include "foundation/json_text.h"
#include "sso/message_codec.h"

namespace {

using namespace Corvanta::PellixServices;

void DecodeAndAnswer(const std::string& text, ICryptor* verifier, PxIpcFuzz::DiscardingLogger& log) {
    std::string sessionId;
    std::string messageId;
    std::string error;
    Json::Value body;
    const bool decoded = DecodeRequest(text, sessionId, messageId, body, error, verifier, &log);
    std::string response;
    EncodeResponse(decoded, body, response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<ICryptor> verifier = GetCryptor();
    PxIpcFuzz::DiscardingLogger log;
    const std::string text(reinterpret_cast<const char*>(data), size);
    DecodeAndAnswer(text, verifier.get(), log);

    // The same envelope stamped with the current time: saved inputs grow stale, and only a
    // fresh timestamp lets decoding go on to the signature check and the payload's members.
    Json::Value root;
    if (ParseJson(text, root) && root.isObject() && root["Authorization"].isObject()) {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        root["Authorization"]["Timestamp"] = Json::Int64(now);
        DecodeAndAnswer(JsonToString(root), verifier.get(), log);
    }
    return 0;
}
