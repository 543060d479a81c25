#include "sso/lenient_json.h"

#include <gtest/gtest.h>
#include <json/value.h>

namespace {

using namespace Corvanta::PellixServices;

TEST(LenientJson, MembersOfTheWrongTypeCountAsMissing) {
    const struct {
        Json::Value value;
        const char* text;
        int64_t number;
        bool flag;
    } cases[] = {
        {Json::Value(), "", 0, false},
        {"abc", "abc", 0, false},
        {12, "12", 12, true},
        {-3, "-3", -3, true},
        {Json::UInt64(18446744073709551615u), "18446744073709551615", 0, true},
        {2.5, "2.5", 2, true},
        {1e300, "1.0000000000000001e+300", 0, true},
        {true, "true", 1, true},
        {Json::Value(Json::arrayValue), "", 0, false},
        {Json::Value(Json::objectValue), "", 0, false},
    };
    for (const auto& c : cases) {
        const std::string shown = c.value.toStyledString();
        EXPECT_EQ(LenientText(c.value), c.text) << shown;
        EXPECT_EQ(LenientInt64(c.value), c.number) << shown;
        EXPECT_EQ(LenientBool(c.value), c.flag) << shown;
    }
    EXPECT_EQ(LenientInt32(Json::Int64(1) << 40), 0);
    EXPECT_FALSE(IsLenientInt32("7"));
}

TEST(LenientJson, ABodyThatIsNotAnObjectHasNoMembers) {
    Json::Value object;
    object["Pid"] = 7;
    EXPECT_EQ(LenientMember(object, "Pid"), 7);
    EXPECT_TRUE(LenientMember(object, "Other").isNull());
    for (const Json::Value& body : {Json::Value(), Json::Value("Pid"), Json::Value(Json::arrayValue), Json::Value(3)}) {
        EXPECT_TRUE(LenientMember(body, "Pid").isNull());
    }
}

}  // namespace
