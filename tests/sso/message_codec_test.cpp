#include "sso/message_codec.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "foundation/json_text.h"
#include "foundation/text_utils.h"
#include "security/process_cryptor.h"
#include "support/test_environment.h"

namespace {

using namespace Corvanta::PellixServices;
using Corvanta::PXSDKLog::ILogger;
using Corvanta::PXSDKLog::LogLevel;

// Keeps the error lines the decoder writes; the decoder writes no other level.
class ErrorLines : public ILogger {
public:
    void LogFatal(const wchar_t* text) override { other.emplace_back(text); }
    void LogError(const wchar_t* text) override { errors.push_back(Corvanta::StdUtil::WideToUtf8(text)); }
    void LogWarn(const wchar_t* text) override { other.emplace_back(text); }
    void LogInfo(const wchar_t* text) override { other.emplace_back(text); }
    void LogDebug(const wchar_t* text) override { other.emplace_back(text); }
    void LogTrace(const wchar_t* text) override { other.emplace_back(text); }
    void LogDebugDev(const wchar_t* text) override { other.emplace_back(text); }
    void LogTest(const wchar_t* text) override { other.emplace_back(text); }
    void LogPerf(const wchar_t* text) override { other.emplace_back(text); }
    void Log(const wchar_t* text, LogLevel) override { other.emplace_back(text); }
    bool IsEnabledFor(LogLevel) const override { return true; }

    std::vector<std::string> errors;
    std::vector<std::wstring> other;
};

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Decoded {
    bool ok = false;
    std::string sessionId = "stale";
    std::string messageId = "stale";
    Json::Value body = "stale";
    std::string error = "stale";
    std::vector<std::string> errorLines;
    std::vector<std::wstring> otherLines;
};

Decoded Decode(const std::string& text, ICryptor* verifier) {
    Decoded d;
    ErrorLines log;
    d.ok = DecodeRequest(text, d.sessionId, d.messageId, d.body, d.error, verifier, &log);
    d.errorLines = log.errors;
    d.otherLines = log.other;
    return d;
}

// Runs a decoding built from the clock's current second again when the second turned while
// it ran, so that window edges are tested exactly.
Decoded AtStableSecond(const std::function<Decoded(int64_t now)>& run) {
    for (;;) {
        const int64_t before = Now();
        Decoded d = run(before);
        if (Now() == before) return d;
    }
}

std::string Envelope(const std::string& messageId, int64_t timestamp, const std::string& signature = "",
                     const Json::Value& body = Json::Value()) {
    Json::Value root(Json::objectValue);
    root["Authorization"]["Timestamp"] = Json::Int64(timestamp);
    if (!signature.empty()) root["Authorization"]["Signature"] = signature;
    root["Payload"]["MessageId"] = messageId;
    root["Payload"]["SessionId"] = "1234";
    if (!body.isNull()) root["Payload"]["Body"] = body;
    return JsonToString(root);
}

Json::Value OneElementArray() {
    Json::Value array(Json::arrayValue);
    array.append(1);
    return array;
}

TEST(IsSignedRequest, KnowsExactlyTheSevenSignedNames) {
    for (const char* name :
         {"Handshake", "GetSessionUri", "GetProxyInfo", "SetProxyInfo", "Login", "Logout", "FreezeSSOServerProcess"}) {
        EXPECT_TRUE(IsSignedRequest(name)) << name;
    }
    for (const char* name : {"login", "LOGIN", "Login ", "IsLoggedIn", "HeartBeat", ""}) {
        EXPECT_FALSE(IsSignedRequest(name)) << name;
    }
}

TEST(DecodeRequest, RefusesEmptyAndInvalidText) {
    const Decoded empty = Decode("", nullptr);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error, "Empty json string");
    EXPECT_EQ(empty.messageId, "");
    EXPECT_EQ(empty.sessionId, "");
    EXPECT_TRUE(empty.body.isNull());

    for (const std::string& text : {std::string("{"), std::string(1001, '[') + std::string(1001, ']')}) {
        const Decoded invalid = Decode(text, nullptr);
        EXPECT_FALSE(invalid.ok);
        EXPECT_EQ(invalid.error, "Failed to convert string to json. Json is invalid.");
    }
}

TEST(DecodeRequest, AcceptsTimestampsWithinSixtySecondsOfTheClock) {
    const struct {
        int64_t offset;
        bool fresh;
    } cases[] = {{-61, false}, {-60, true}, {0, true}, {60, true}, {61, false}};
    for (const auto& c : cases) {
        int64_t now = 0;
        const Decoded d = AtStableSecond([&](int64_t second) {
            now = second;
            return Decode(Envelope("IsLoggedIn", second + c.offset), nullptr);
        });
        EXPECT_EQ(d.ok, c.fresh) << c.offset;
        EXPECT_EQ(d.messageId, "IsLoggedIn");
        if (c.fresh) {
            EXPECT_EQ(d.error, "");
            EXPECT_EQ(d.sessionId, "1234");
        } else {
            EXPECT_EQ(d.error, "Timestamp verification failed. Message timestamp: " + std::to_string(now + c.offset) +
                                   " Current time: " + std::to_string(now));
            EXPECT_EQ(d.sessionId, "");
        }
    }
}

TEST(DecodeRequest, WithoutAuthorizationTheTimestampIsZeroAndTheNameIsKept) {
    int64_t now = 0;
    const Decoded d = AtStableSecond([&](int64_t second) {
        now = second;
        return Decode(R"({"Payload": {"MessageId": "Login", "SessionId": "7"}})", nullptr);
    });
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.messageId, "Login");
    EXPECT_EQ(d.error, "Timestamp verification failed. Message timestamp: 0 Current time: " + std::to_string(now));
    EXPECT_TRUE(d.errorLines.empty());
}

TEST(DecodeRequest, UnsignedNamesIgnoreTheSignature) {
    for (const std::string& signature : {std::string(), std::string("not*base64"), std::string("QUJD")}) {
        for (const char* name : {"IsLoggedIn", "login"}) {
            const Decoded d = Decode(Envelope(name, Now(), signature, Json::Value("body")), nullptr);
            EXPECT_TRUE(d.ok) << name << " " << signature;
            EXPECT_EQ(d.messageId, name);
            EXPECT_EQ(d.sessionId, "1234");
            EXPECT_EQ(d.body, Json::Value("body"));
            EXPECT_TRUE(d.errorLines.empty());
        }
    }
}

TEST(DecodeRequest, SignedNamesWithoutAVerifierAreRefused) {
    const Decoded d = Decode(Envelope("Handshake", Now(), "QUJD"), nullptr);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.messageId, "Handshake");
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.sessionId, "");
}

TEST(DecodeRequest, ReadsMembersWithTheLibrarysConversions) {
    const int64_t now = Now();
    const std::string ts = std::to_string(now);
    const struct {
        std::string text;
        std::string sessionId;
        std::string messageId;
        Json::Value body;
    } cases[] = {
        {R"({"Authorization": {"Timestamp": )" + ts + R"(}, "Payload": {"MessageId": "IsLoggedIn", "SessionId": 5}})",
         "5", "IsLoggedIn", Json::Value()},
        {R"({"Authorization": {"Timestamp": )" + ts +
             R"(.9}, "Payload": {"MessageId": "IsLoggedIn", "SessionId": true, "Body": [1]}})",
         "true", "IsLoggedIn", OneElementArray()},
        {R"({"Authorization": {"Timestamp": )" + ts +
             R"(, "Signature": null}, "Payload": {"MessageId": null, "SessionId": null, "Body": {}}})",
         "", "", Json::Value(Json::objectValue)},
        {R"({"Authorization": {"Timestamp": )" + ts + R"(}, "Payload": null})", "", "", Json::Value()},
        {R"({"Authorization": {"Timestamp": )" + ts +
             R"(}, "Payload": {"MessageId": "HeartBeat", "Extra": 1}, "Other": []})",
         "", "HeartBeat", Json::Value()},
    };
    for (const auto& c : cases) {
        const Decoded d = Decode(c.text, nullptr);
        EXPECT_TRUE(d.ok) << c.text << ": " << d.error;
        EXPECT_EQ(d.sessionId, c.sessionId) << c.text;
        EXPECT_EQ(d.messageId, c.messageId) << c.text;
        EXPECT_EQ(JsonToString(d.body), JsonToString(c.body)) << c.text;
    }
}

TEST(DecodeRequest, RefusesMembersOfTheWrongTypeWithoutThrowing) {
    const std::string ts = std::to_string(Now());
    const struct {
        std::string text;
        std::string messageId;
    } cases[] = {
        {"[1, 2]", ""},
        {"\"text\"", ""},
        {R"({"Authorization": [], "Payload": {"MessageId": "IsLoggedIn"}})", ""},
        {R"({"Authorization": {"Timestamp": ")" + ts + R"("}, "Payload": {"MessageId": "IsLoggedIn"}})", ""},
        {R"({"Authorization": {"Timestamp": 18446744073709551615}, "Payload": {"MessageId": "IsLoggedIn"}})", ""},
        {R"({"Authorization": {"Timestamp": 1e300}, "Payload": {"MessageId": "IsLoggedIn"}})", ""},
        {R"({"Authorization": {"Timestamp": )" + ts + R"(, "Signature": {}}, "Payload": {"MessageId": "IsLoggedIn"}})",
         ""},
        {R"({"Authorization": {"Timestamp": )" + ts + R"(}, "Payload": "IsLoggedIn"})", ""},
        {R"({"Authorization": {"Timestamp": )" + ts + R"(}, "Payload": {"MessageId": ["IsLoggedIn"]}})", ""},
        {R"({"Authorization": {"Timestamp": )" + ts + R"(}, "Payload": {"MessageId": "IsLoggedIn", "SessionId": {}}})",
         "IsLoggedIn"},
    };
    for (const auto& c : cases) {
        Decoded d;
        ASSERT_NO_THROW(d = Decode(c.text, nullptr)) << c.text;
        EXPECT_FALSE(d.ok) << c.text;
        EXPECT_EQ(d.messageId, c.messageId) << c.text;
        EXPECT_EQ(d.sessionId, "") << c.text;
        EXPECT_NE(d.error, "") << c.text;
    }
}

TEST(EncodeResponse, WritesTheResponseEnvelope) {
    const struct {
        bool result;
        Json::Value body;
        std::string expected;
    } cases[] = {
        {true, Json::Value(), "{\n\t\"Body\" : {},\n\t\"Result\" : true,\n\t\"Type\" : \"response\"\n}"},
        {false, Json::Value(Json::arrayValue),
         "{\n\t\"Body\" : [],\n\t\"Result\" : false,\n\t\"Type\" : \"response\"\n}"},
        {true, Json::Value(false), "{\n\t\"Body\" : false,\n\t\"Result\" : true,\n\t\"Type\" : \"response\"\n}"},
        {true, Json::Value(0), "{\n\t\"Body\" : 0,\n\t\"Result\" : true,\n\t\"Type\" : \"response\"\n}"},
    };
    for (const auto& c : cases) {
        std::string out = "previous content";
        EXPECT_TRUE(EncodeResponse(c.result, c.body, out));
        EXPECT_EQ(out, c.expected);
    }

    Json::Value body(Json::objectValue);
    body["status"] = 1000;
    std::string out;
    EXPECT_TRUE(EncodeResponse(false, body, out));
    EXPECT_EQ(out,
              "{\n"
              "\t\"Body\" : \n"
              "\t{\n"
              "\t\t\"status\" : 1000\n"
              "\t},\n"
              "\t\"Result\" : false,\n"
              "\t\"Type\" : \"response\"\n"
              "}");
}

std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return out;
}

// The signature a product sends for a payload text: made with the private key of the
// default key material, least significant byte first, in base64.
std::string SignatureOf(const std::string& payloadText, bool pkcsOrder = false) {
    auto cryptor = GetCryptor();
    std::string signature(cryptor->GetKeySize(), '\0');
    size_t length = 0;
    EXPECT_TRUE(cryptor->SignMessage(reinterpret_cast<const uint8_t*>(payloadText.data()), payloadText.size(),
                                     reinterpret_cast<uint8_t*>(signature.data()), signature.size(), &length))
        << cryptor->GetLastErrorText();
    signature.resize(length);
    if (pkcsOrder) std::reverse(signature.begin(), signature.end());
    return Base64(signature);
}

std::string SignedEnvelope(const std::string& payloadJson, const std::string& signature, int64_t timestamp) {
    return R"({"Authorization": {"Signature": ")" + signature + R"(", "Timestamp": )" + std::to_string(timestamp) +
           R"(}, "Payload": )" + payloadJson + "}";
}

// What the product signs for {"MessageId": "Login", "SessionId": "42", "Body": {"Count": 1,
// "Name": "é/x"}}: the payload in the server's text form, written out here by hand.
const std::string kLoginPayloadText =
    "{\n"
    "\t\"Body\" : \n"
    "\t{\n"
    "\t\t\"Count\" : 1,\n"
    "\t\t\"Name\" : \"\xC3\xA9/x\"\n"
    "\t},\n"
    "\t\"MessageId\" : \"Login\",\n"
    "\t\"SessionId\" : \"42\"\n"
    "}";

TEST(DecodeRequestSigned, VerifiesTheSignatureOverTheReserialisedPayload) {
    const std::string signature = SignatureOf(kLoginPayloadText);
    const std::string asSigned = kLoginPayloadText;
    // Same value, other bytes: spacing, member order, escapes and the spelling of 1.
    const std::string respelled = R"({"SessionId":"42","Body":{"Name":"\u00e9\/x","Count":1.0},"MessageId":"Login"})";
    const std::string otherValue = R"({"SessionId":"43","Body":{"Name":"\u00e9\/x","Count":1},"MessageId":"Login"})";
    const struct {
        const char* name;
        std::string payload;
        std::string signature;
        bool ok;
    } cases[] = {
        {"as signed", asSigned, signature, true},
        {"respelled", respelled, signature, true},
        {"one byte changed", otherValue, signature, false},
        {"signature in PKCS order", asSigned, SignatureOf(kLoginPayloadText, true), false},
        {"signature of another text", asSigned, SignatureOf(kLoginPayloadText + " "), false},
    };
    auto verifier = GetCryptor();
    for (const auto& c : cases) {
        const Decoded d = Decode(SignedEnvelope(c.payload, c.signature, Now()), verifier.get());
        EXPECT_EQ(d.ok, c.ok) << c.name;
        EXPECT_EQ(d.messageId, "Login") << c.name;
        EXPECT_EQ(d.error, "") << c.name;
        if (c.ok) {
            EXPECT_EQ(d.sessionId, "42") << c.name;
            EXPECT_EQ(JsonToString(d.body), "{\n\t\"Count\" : 1,\n\t\"Name\" : \"\xC3\xA9/x\"\n}") << c.name;
            EXPECT_TRUE(d.errorLines.empty()) << c.name;
        } else {
            EXPECT_EQ(d.sessionId, "") << c.name;
            ASSERT_EQ(d.errorLines.size(), 1u) << c.name;
            EXPECT_EQ(d.errorLines[0].rfind("Failed to verify signature. Error: ", 0), 0u) << d.errorLines[0];
            EXPECT_GT(d.errorLines[0].size(), std::string("Failed to verify signature. Error: ").size());
        }
        EXPECT_TRUE(d.otherLines.empty()) << c.name;
    }
}

TEST(DecodeRequestSigned, RefusesMissingOrUndecodableSignaturesWithoutAnError) {
    auto verifier = GetCryptor();
    const struct {
        const char* name;
        std::string signature;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty", "", {"Failed to verify signature. Error: Signature not found in the payload"}},
        {"not base64", SignatureOf(kLoginPayloadText).replace(10, 1, "*"), {}},
    };
    for (const auto& c : cases) {
        Decoded d;
        ASSERT_NO_THROW(d = Decode(SignedEnvelope(kLoginPayloadText, c.signature, Now()), verifier.get()));
        EXPECT_FALSE(d.ok) << c.name;
        EXPECT_EQ(d.error, "") << c.name;
        EXPECT_EQ(d.messageId, "Login") << c.name;
        EXPECT_EQ(d.errorLines, c.lines) << c.name;
    }
    // Without a signature member at all, as with an empty one.
    const Decoded absent = Decode(
        R"({"Authorization": {"Timestamp": )" + std::to_string(Now()) + R"(}, "Payload": )" + kLoginPayloadText + "}",
        verifier.get());
    EXPECT_FALSE(absent.ok);
    EXPECT_EQ(absent.errorLines,
              std::vector<std::string>{"Failed to verify signature. Error: Signature not found in the payload"});
}

TEST(DecodeRequestSigned, AStaleTimestampIsRefusedBeforeTheSignatureIsExamined) {
    auto verifier = GetCryptor();
    const Decoded d = Decode(SignedEnvelope(kLoginPayloadText, "QUJD", Now() - 3600), verifier.get());
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error.rfind("Timestamp verification failed. Message timestamp: ", 0), 0u) << d.error;
    EXPECT_TRUE(d.errorLines.empty());
}

// A product that signs with the openssl tool and the shipped signing key, independently of
// this library's code, is accepted.
TEST(DecodeRequestSigned, AcceptsASignatureMadeByTheOpensslTool) {
    PxIpcTest::ScopedTestEnvironment env;
    const auto payloadFile = env.Root() / "payload.json";
    const auto signatureFile = env.Root() / "signature.bin";
    std::ofstream(payloadFile, std::ios::binary) << kLoginPayloadText;
    const std::string command = "openssl dgst -sha256 -sign '" + std::string(PXIPC_SOURCE_DIR) +
                                "/config/pxipc-product-signing-key.pem' -out '" + signatureFile.string() + "' '" +
                                payloadFile.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(signatureFile, std::ios::binary);
    std::string signature((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(signature.size(), 256u);
    std::reverse(signature.begin(), signature.end());

    const std::string travelling =
        R"({"Payload":{"MessageId":"Login","Body":{"Name":"\u00e9/x","Count":1},"SessionId":"42"},)"
        R"("Authorization":{"Timestamp":)" +
        std::to_string(Now()) + R"(,"Signature":")" + Base64(signature) + "\"}}";
    auto verifier = GetCryptor();
    const Decoded d = Decode(travelling, verifier.get());
    EXPECT_TRUE(d.ok) << (d.errorLines.empty() ? d.error : d.errorLines[0]);
    EXPECT_EQ(d.sessionId, "42");
}

// A strict JSON parser must be able to read every reply: bytes that are not UTF-8 (an echoed
// session id, a stored proxy text) are written as U+FFFD. The signed form of a payload keeps
// them, as the product signed it.
TEST(EncodeResponse, WritesIllFormedUtf8AsReplacementCharacters) {
    Json::Value body(Json::objectValue);
    body["ErrorMessage"] = std::string("Unknown session id 1\xff\xc3(\xe2\x82");
    body[std::string("key\x80")] = std::string("caf\xc3\xa9 \xf0\x9f\x98\x80 ok");
    std::string text;
    EncodeResponse(false, body, text);
    EXPECT_NE(text.find("\"Unknown session id 1\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"key\xef\xbf\xbd\" : \"caf\xc3\xa9 \xf0\x9f\x98\x80 ok\""), std::string::npos) << text;
    // What remains is UTF-8 throughout.
    EXPECT_EQ(Corvanta::StdUtil::ToWellFormedUtf8(text), text);
    EXPECT_NE(JsonToString(body).find("1\xff\xc3(\xe2\x82"), std::string::npos);
}

}  // namespace
