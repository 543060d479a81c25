#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <zlib.h>

#include "transport/message_header.h"
#include "transport/message_log.h"
#include "transport_test_support.h"

namespace {

using Corvanta::Ipc::ComputeCrc32;
using Corvanta::Ipc::PrepareMessageForLog;

std::vector<char> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << text;
    return value;
}

TEST(MessageFrame, NewHeaderIsSizeZeroFlagZeroVersionAndZeros) {
    const Corvanta::Ipc::MessageHeader header = Corvanta::Ipc::MakeMessageHeader();
    const std::vector<char> expected = PxIpcTest::Transport::EncodeHeader(56, 0, 0);
    std::vector<char> actual(sizeof(header));
    std::memcpy(actual.data(), &header, sizeof(header));
    EXPECT_EQ(actual, expected);
}

TEST(MessageLog, Crc32IsZlibsCrc32) {
    std::vector<char> allBytes;
    for (int i = 0; i < 256; ++i) {
        allBytes.push_back(static_cast<char>(i));
    }
    const std::vector<std::vector<char>> inputs = {
        {}, Bytes("123456789"), Bytes("{\"a\":1}"), allBytes, std::vector<char>(100000, '\xA5')};
    for (const auto& input : inputs) {
        const uLong expected =
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
        EXPECT_EQ(ComputeCrc32(input), expected) << input.size() << " bytes";
    }
    EXPECT_EQ(ComputeCrc32(Bytes("123456789")), 0xCBF43926u);
}

TEST(MessageLog, SecretStringValuesAreMaskedAtAnyDepth) {
    const std::string message = R"({
        "AccessToken": "at-secret",
        "Payload": {"Body": {"IdToken": "id-secret", "Users": [{"Password": "pw-secret"}, {"password": "pw2-secret"}]}},
        "accesstoken": "kept",
        "IdToken": {"AccessToken": "inner-secret", "Other": "kept too"}
    })";
    const std::string logged = PrepareMessageForLog(Bytes(message));

    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    const Json::Value value = Parse(logged);
    const std::string masked = value["AccessToken"].asString();
    EXPECT_FALSE(masked.empty());
    EXPECT_EQ(masked.find_first_not_of('*'), std::string::npos) << masked;
    EXPECT_EQ(value["Payload"]["Body"]["IdToken"].asString(), masked);
    EXPECT_EQ(value["Payload"]["Body"]["Users"][0]["Password"].asString(), masked);
    EXPECT_EQ(value["Payload"]["Body"]["Users"][1]["password"].asString(), masked);
    EXPECT_EQ(value["IdToken"]["AccessToken"].asString(), masked);
    // Only members of exactly these names are secrets.
    EXPECT_EQ(value["accesstoken"].asString(), "kept");
    EXPECT_EQ(value["IdToken"]["Other"].asString(), "kept too");
}

// A Login reads its password from a number or a boolean as well as from a string.
TEST(MessageLog, EveryScalarValueOfASecretMemberIsMasked) {
    const std::vector<std::string> secrets = {R"("pw")", "0",      "271828", "-17",  "18446744073709551615",
                                              "3.25e-7", "-1e300", "true",   "false"};
    for (const std::string& secret : secrets) {
        const std::string logged = PrepareMessageForLog(Bytes(R"({"Body": {"Password": )" + secret + "}}"));
        const Json::Value value = Parse(logged);
        const Json::Value& masked = value["Body"]["Password"];
        const bool isMask = masked.isString() && !masked.asString().empty() &&
                            masked.asString().find_first_not_of('*') == std::string::npos;
        EXPECT_TRUE(isMask) << secret << " gave " << logged;
    }
    EXPECT_TRUE(Parse(PrepareMessageForLog(Bytes(R"({"Password": null})")))["Password"].isNull());
}

TEST(MessageLog, TextThatIsNotJsonIsLeftOut) {
    EXPECT_EQ(PrepareMessageForLog(Bytes("Password=hunter2")), "");
    EXPECT_EQ(PrepareMessageForLog(Bytes("{\"Password\": \"hunter2\"")), "");
    EXPECT_EQ(PrepareMessageForLog({}), "");
}

TEST(MessageLog, LongMessagesAreCutForTheLog) {
    const std::string message = "{\"Text\": \"" + std::string(5000, 'x') + "\"}";
    const std::string logged = PrepareMessageForLog(Bytes(message));
    ASSERT_EQ(logged.size(), 1015u);
    EXPECT_EQ(logged.substr(1000), "... <truncated>");
}

}  // namespace
