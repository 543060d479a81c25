#include "sso/message_codec.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string_view>

#include "foundation/json_text.h"
#include "foundation/text_utils.h"

namespace Corvanta::PellixServices {

namespace {

constexpr std::array<std::string_view, 7> kSignedRequests = {
    "Handshake", "GetSessionUri", "GetProxyInfo", "SetProxyInfo", "Login", "Logout", "FreezeSSOServerProcess"};

constexpr const char* kEmptyText = "Empty json string";
constexpr const char* kInvalidJson = "Failed to convert string to json. Json is invalid.";
constexpr const char* kStaleTimestamp = "Timestamp verification failed. Message timestamp: %ld Current time: %ld";
constexpr const wchar_t* kSignatureMissing = L"Failed to verify signature. Error: Signature not found in the payload";
constexpr const wchar_t* kSignatureRefused = L"Failed to verify signature. Error: ";
constexpr const char* kWrongTypePrefix = "Invalid request envelope: ";
constexpr const char* kWrongTypeSuffix = " has an unexpected type";

constexpr int64_t kTimestampWindowSeconds = 60;

constexpr const char* kAuthorization = "Authorization";
constexpr const char* kSignature = "Signature";
constexpr const char* kTimestamp = "Timestamp";
constexpr const char* kPayload = "Payload";
constexpr const char* kMessageId = "MessageId";
constexpr const char* kSessionId = "SessionId";
constexpr const char* kBody = "Body";

bool WrongType(std::string& error, std::string_view what) {
    error = kWrongTypePrefix;
    error += what;
    error += kWrongTypeSuffix;
    return false;
}

// A null value reads as an empty object.
bool IsObjectOrNull(const Json::Value& value) {
    return value.isObject() || value.isNull();
}

const Json::Value& Member(const Json::Value& object, const char* key) {
    static const Json::Value null;
    return object.isObject() ? object[key] : null;
}

// Text members take the library's own conversion of scalars ("5", "true"); containers do not
// convert.
bool ReadText(const Json::Value& value, std::string& out) {
    if (value.isArray() || value.isObject()) return false;
    out = value.asString();
    return true;
}

bool ReadTimestamp(const Json::Value& value, int64_t& out) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    switch (value.type()) {
        case Json::nullValue:
            out = 0;
            return true;
        case Json::booleanValue:
            out = value.asBool() ? 1 : 0;
            return true;
        case Json::intValue:
            out = value.asLargestInt();
            return true;
        case Json::uintValue:
            if (value.asLargestUInt() > static_cast<Json::LargestUInt>(INT64_MAX)) return false;
            out = static_cast<int64_t>(value.asLargestUInt());
            return true;
        case Json::realValue: {
            // Written so that NaN fails too; the cast truncates toward zero.
            const double real = value.asDouble();
            if (!(real >= -kTwoTo63 && real < kTwoTo63)) return false;
            out = static_cast<int64_t>(real);
            return true;
        }
        default:
            return false;
    }
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string StaleTimestampError(int64_t timestamp, int64_t now) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, kStaleTimestamp, static_cast<long>(timestamp), static_cast<long>(now));
    return buffer;
}

bool VerifySignature(const std::string& signedText, const std::string& signatureText, ICryptor& verifier,
                     PXSDKLog::ILogger* log) {
    if (signatureText.empty()) {
        if (log != nullptr) log->LogError(kSignatureMissing);
        return false;
    }
    std::string signature;
    try {
        signature = StdUtil::Base64Decode(signatureText);
    } catch (const std::exception&) {
        return false;
    }
    if (verifier.VerifyMessage(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(),
                               reinterpret_cast<const uint8_t*>(signature.data()), signature.size(), 0)) {
        return true;
    }
    if (log != nullptr) {
        const std::wstring line = kSignatureRefused + StdUtil::Utf8ToWide(verifier.GetLastErrorText());
        log->LogError(line.c_str());
    }
    return false;
}

bool Decode(const std::string& text, std::string& sessionId, std::string& messageId, Json::Value& body,
            std::string& error, ICryptor* verifier, PXSDKLog::ILogger* log, Json::Value& root) {
    if (text.empty()) {
        error = kEmptyText;
        return false;
    }
    if (!ParseJson(text, root)) {
        root = Json::Value();
        error = kInvalidJson;
        return false;
    }
    if (!IsObjectOrNull(root)) return WrongType(error, "the root value");

    const Json::Value& authorization = Member(root, kAuthorization);
    if (!IsObjectOrNull(authorization)) return WrongType(error, kAuthorization);
    std::string signatureText;
    if (!ReadText(Member(authorization, kSignature), signatureText)) {
        return WrongType(error, kSignature);
    }
    int64_t timestamp = 0;
    if (!ReadTimestamp(Member(authorization, kTimestamp), timestamp)) {
        return WrongType(error, kTimestamp);
    }

    const Json::Value& payload = Member(root, kPayload);
    if (!IsObjectOrNull(payload)) return WrongType(error, kPayload);
    if (!ReadText(Member(payload, kMessageId), messageId)) return WrongType(error, kMessageId);

    const int64_t now = NowSeconds();
    if (timestamp < now - kTimestampWindowSeconds || timestamp > now + kTimestampWindowSeconds) {
        error = StaleTimestampError(timestamp, now);
        return false;
    }

    if (IsSignedRequest(messageId)) {
        if (verifier == nullptr) return false;
        // The product signed the payload as this writer gives it, not the bytes that
        // travelled. The text grows with the square of the nesting, so it is written only
        // for a request that has passed the cheap checks and is signed at all.
        if (!VerifySignature(JsonToString(payload), signatureText, *verifier, log)) return false;
    }

    if (!ReadText(Member(payload, kSessionId), sessionId)) return WrongType(error, kSessionId);
    // Taken out of the tree, not copied: a body of many small elements costs many times its text.
    if (payload.isObject()) body.swap(root[kPayload][kBody]);
    return true;
}

}  // namespace

bool IsSignedRequest(std::string name) {
    for (std::string_view signedName : kSignedRequests) {
        if (name == signedName) return true;
    }
    return false;
}

bool DecodeRequest(const std::string& text, std::string& sessionId, std::string& messageId, Json::Value& body,
                   std::string& error, ICryptor* verifier, PXSDKLog::ILogger* log, Json::Value* parsed) {
    sessionId.clear();
    messageId.clear();
    error.clear();
    body = Json::Value();
    Json::Value root;
    try {
        const bool decoded = Decode(text, sessionId, messageId, body, error, verifier, log, root);
        if (!decoded && parsed != nullptr) *parsed = std::move(root);
        return decoded;
    } catch (const std::exception& e) {
        // Only exhaustion of memory or a logger or verifier that throws gets here; decoding
        // reports failures, it does not raise them.
        error = e.what();
        return false;
    }
}

bool EncodeResponse(bool result, const Json::Value& body, std::string& out) {
    Json::Value response(Json::objectValue);
    response["Type"] = "response";
    response["Result"] = result;
    response["Body"] = body.isNull() ? Json::Value(Json::objectValue) : body;
    out = JsonToWellFormedString(response);
    return true;
}

}  // namespace Corvanta::PellixServices
