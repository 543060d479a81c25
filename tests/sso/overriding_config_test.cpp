// Overriding configurations built from a product's JSON object by their type tag.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "foundation/json_text.h"
#include "sso/overriding_config.h"

namespace {

using namespace Corvanta::PellixServices;

Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

TEST(OverridingConfig, EachTagBuildsItsRecordFilledFromTheObject) {
    struct Case {
        const char* object;
        int configType;
    };
    const Case cases[] = {
        {R"({"configType": 1, "interval": 60, "failInterval": 5, "minJitter": -3, "maxJitter": 4,
             "url": "https://calls.example.invalid/"})",
         1},
        {R"({"configType": 2, "failThreshold": 3, "minBackoffSecs": 1, "maxBackoffSecs": 2,
             "minJitter": -1, "maxJitter": 1})",
         2},
        {R"({"configType": 3, "proxyConfigType": 2, "server": "proxy.local", "userName": "u",
             "password": "p", "port": 3128, "storeInDB": true})",
         3},
    };
    for (const Case& c : cases) {
        Json::Value object = Parse(c.object);
        const std::unique_ptr<BaseConfig> config = CreateOverridingConfig(object);
        ASSERT_TRUE(config) << c.object;
        EXPECT_EQ(config->GetConfigType(), c.configType);
        object.removeMember("configType");
        // Compared as text: the parser reads 3128 as a signed integer, ToJson writes "port"
        // unsigned, and the two are the same on the wire.
        EXPECT_EQ(JsonToString(config->ToJson()), JsonToString(object)) << c.object;
    }
}

TEST(OverridingConfig, MissingMembersOverwriteTheConstructorValues) {
    const std::unique_ptr<BaseConfig> config = CreateOverridingConfig(Parse(R"({"configType": 2})"));
    ASSERT_TRUE(config);
    const auto* backoff = dynamic_cast<const BackoffConfig*>(config.get());
    ASSERT_NE(backoff, nullptr);
    EXPECT_EQ(backoff->failThreshold, 0);
    EXPECT_EQ(backoff->minBackoffSecs, 0);
    EXPECT_EQ(backoff->maxBackoffSecs, 0);
    EXPECT_EQ(backoff->minJitter, 0);
    EXPECT_EQ(backoff->maxJitter, 0);
}

TEST(OverridingConfig, ProxyToJsonTypesPortUnsignedAndStoreInDBBooleanWithoutTag) {
    ProxyConfig proxy;
    proxy.port = 8080;
    proxy.storeInDB = true;
    const Json::Value out = proxy.ToJson();
    EXPECT_EQ(out["port"].type(), Json::uintValue);
    EXPECT_EQ(out["storeInDB"].type(), Json::booleanValue);
    EXPECT_EQ(out["proxyConfigType"].type(), Json::intValue);
    EXPECT_EQ(out["server"].type(), Json::stringValue);
    EXPECT_FALSE(out.isMember("configType"));
}

TEST(OverridingConfig, NoRecordForUnknownTagsOrUnconvertibleMembers) {
    const char* const cases[] = {
        R"({})",
        R"(null)",
        R"({"configType": 0})",
        R"({"configType": 4})",
        R"({"configType": "1"})",
        R"({"configType": 3, "port": -1})",
        R"({"configType": 3, "storeInDB": "yes"})",
        R"({"configType": 1, "url": ["x"]})",
        R"({"configType": 2, "maxJitter": 4294967295})",
        R"([{"configType": 1}])",
        R"("configType")",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(CreateOverridingConfig(Parse(text))) << text;
    }
}

}  // namespace
