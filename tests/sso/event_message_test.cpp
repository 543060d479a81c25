#include "sso/event_message.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace Corvanta::PellixServices;

TEST(BuildEventMessage, WritesBodyNameAndTypeInTheTextForm) {
    Json::Value body(Json::objectValue);
    body["status"] = 1000;
    std::string out = "left over";
    EXPECT_TRUE(BuildEventMessage("LoggedIn", body, out));
    EXPECT_EQ(out,
              "{\n"
              "\t\"Body\" : \n"
              "\t{\n"
              "\t\t\"status\" : 1000\n"
              "\t},\n"
              "\t\"MessageId\" : \"LoggedIn\",\n"
              "\t\"Type\" : \"event\"\n"
              "}");
}

TEST(BuildEventMessage, NullBodyBecomesAnEmptyObject) {
    std::string out;
    EXPECT_TRUE(BuildEventMessage("AccountCreated", Json::Value(), out));
    EXPECT_EQ(out, "{\n\t\"Body\" : {},\n\t\"MessageId\" : \"AccountCreated\",\n\t\"Type\" : \"event\"\n}");
}

TEST(BroadcastWithRetries, RetriesOnlyWhileNoConnectionExists) {
    const struct {
        std::vector<int> codes;  // what successive broadcasts answer
        int calls;
        int result;
    } cases[] = {
        {{0}, 1, 0},           {{101}, 1, 101},      {{102}, 1, 102},
        {{103, 103, 0}, 3, 0}, {{103, 101}, 2, 101}, {std::vector<int>(20, 103), 11, 103},
    };
    for (const auto& c : cases) {
        int calls = 0;
        const int result = BroadcastWithRetries([&] { return c.codes[calls++]; });
        EXPECT_EQ(calls, c.calls) << c.result;
        EXPECT_EQ(result, c.result);
    }
}

TEST(BroadcastWithRetries, WaitsAfterEveryUnansweredBroadcast) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BroadcastWithRetries([] { return kNoEventConnection; }), kNoEventConnection);
    // Eleven waits of 5 ms, the last one included.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
}

TEST(BuildEventMessage, WritesIllFormedUtf8AsReplacementCharacters) {
    Json::Value body(Json::objectValue);
    body["ProxyHost"] = std::string("proxy\xfe.example");
    std::string text;
    BuildEventMessage("ProxyChanged", body, text);
    EXPECT_NE(text.find("\"proxy\xef\xbf\xbd.example\""), std::string::npos) << text;
}

}  // namespace
