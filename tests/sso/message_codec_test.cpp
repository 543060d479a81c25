#include "sso/message_codec.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text_utils.h"
#include "sso/json_text.h"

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
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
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

std::string Envelope(const std::string& messageId, int64_t timestamp,
                     const std::string& signature = "", const Json::Value& body = Json::Value()) {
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
    for (const char* name : {"Handshake", "GetSessionUri", "GetProxyInfo", "SetProxyInfo", "Login",
                             "Logout", "FreezeSSOServerProcess"}) {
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
            EXPECT_EQ(d.error, "Timestamp verification failed. Message timestamp: " +
                                   std::to_string(now + c.offset) +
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
    EXPECT_EQ(d.error, "Timestamp verification failed. Message timestamp: 0 Current time: " +
                           std::to_string(now));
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
        {R"({"Authorization": {"Timestamp": )" + ts + R"(.9}, "Payload": {"MessageId": "IsLoggedIn", "SessionId": true, "Body": [1]}})",
         "true", "IsLoggedIn", OneElementArray()},
        {R"({"Authorization": {"Timestamp": )" + ts + R"(, "Signature": null}, "Payload": {"MessageId": null, "SessionId": null, "Body": {}}})",
         "", "", Json::Value(Json::objectValue)},
        {R"({"Authorization": {"Timestamp": )" + ts + R"(}, "Payload": null})", "", "", Json::Value()},
        {R"({"Authorization": {"Timestamp": )" + ts + R"(}, "Payload": {"MessageId": "HeartBeat", "Extra": 1}, "Other": []})",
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
        {R"({"Authorization": {"Timestamp": )" + ts + R"(, "Signature": {}}, "Payload": {"MessageId": "IsLoggedIn"}})", ""},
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
        {false, Json::Value(Json::arrayValue), "{\n\t\"Body\" : [],\n\t\"Result\" : false,\n\t\"Type\" : \"response\"\n}"},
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

}  // namespace
