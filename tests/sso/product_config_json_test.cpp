// Conversions between a product's configuration object and the identity core's ProductConfig.

#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PxServicesCore/product_config.h"
#include "foundation/json_text.h"
#include "sso/product_config_json.h"

namespace {

using namespace Corvanta::PellixServices;

Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

Json::Value ToJson(int server, const ProductConfig& config) {
    Json::Value out;
    EXPECT_TRUE(ProductConfigToJson(server, config, out));
    return out;
}

TEST(ProductConfigJson, EmptyObjectOrNullGivesServerZeroAndFiveEmptyTexts) {
    // A product that sends no configuration object at all reads like one that sends {}.
    for (const Json::Value& object : {Json::Value(Json::objectValue), Json::Value()}) {
        ProductConfig config;
        config.SetOAuth2ClientID("left over");
        int server = 7;
        ASSERT_TRUE(ProductConfigFromJson(object, server, config)) << object.type();
        EXPECT_EQ(server, 0);
        EXPECT_EQ(ToJson(server, config), Parse(R"({"server": 0, "oauth2clientid": "", "oauth2tokenscope": "",
            "productLineName": "", "productReleaseId": "", "productBuildId": ""})"));
    }
}

TEST(ProductConfigJson, RoundTripKeepsEveryMemberAndCutsTextAtNul) {
    const Json::Value object = Parse(R"({"server": 2, "oauth2clientid": "client\u0000hidden",
        "oauth2tokenscope": "openid profile", "productLineName": "Line \u00e9",
        "productReleaseId": "2027", "productBuildId": "build-5"})");
    ProductConfig config;
    int server = 0;
    ASSERT_TRUE(ProductConfigFromJson(object, server, config));
    Json::Value expected = object;
    expected["oauth2clientid"] = "client";
    EXPECT_EQ(ToJson(server, config), expected);
}

TEST(ProductConfigJson, TextThatDoesNotFitTheBufferIsWrittenEmptyAndTheOthersStill) {
    ProductConfig config;
    config.SetProductLineName(std::string(300, 'x').c_str());
    config.SetProductBuildId("b1");
    const Json::Value out = ToJson(1, config);
    EXPECT_EQ(out["productLineName"], "");
    EXPECT_EQ(out["productBuildId"], "b1");
    EXPECT_EQ(out["server"], 1);
}

TEST(ProductConfigJson, UnconvertibleInputIsRefusedWithoutThrowing) {
    const char* const cases[] = {
        R"([1, 2])",
        R"("text")",
        R"({"server": "2"})",
        R"({"server": [2]})",
        R"({"oauth2tokenscope": ["a"]})",
        R"({"productBuildId": {"a": 1}})",
    };
    for (const char* text : cases) {
        ProductConfig config;
        int server = 0;
        EXPECT_FALSE(ProductConfigFromJson(Parse(text), server, config)) << text;
    }
}

TEST(ProductConfigJson, SettersCalledBeforeARefusedMemberKeepTheirValues) {
    ProductConfig config;
    int server = 0;
    EXPECT_FALSE(ProductConfigFromJson(
        Parse(R"({"server": 1, "oauth2clientid": "id", "productLineName": [1], "productBuildId": "b"})"), server,
        config));
    const Json::Value out = ToJson(server, config);
    EXPECT_EQ(out["server"], 1);
    EXPECT_EQ(out["oauth2clientid"], "id");
    EXPECT_EQ(out["productBuildId"], "");
}

}  // namespace
