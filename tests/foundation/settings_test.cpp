/*
 * Checks Settings from parsing up to the choice of the current file. Tests of keys and accessors
 * parse text in memory with FromText, while the file tests write JSON below the fixture's
 * environment root and load it by path. ErrorOf turns a thrown SettingsError into its message, so
 * that failures can be compared as text.
 */
#include "foundation/settings.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_environment.h"

namespace {

using Corvanta::StdUtil::Settings;
using Corvanta::StdUtil::SettingsError;

class SettingsTest : public ::testing::Test {
protected:
    // The stream is a temporary, so the file is closed before the path is returned and can be
    // loaded at once. Writing the same name again replaces the earlier content, which the loop
    // over bad files relies on.
    std::string Write(const std::string& name, const std::string& text) {
        const auto path = env_.Root() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // The message of the SettingsError that call throws, or "" when it throws none.
    template <typename Call>
    static std::string ErrorOf(Call call) {
        // Another exception type passes through and fails the test. A call that throws nothing
        // gives "", which matches none of the expected messages.
        try {
            call();
        } catch (const SettingsError& e) {
            return e.what();
        }
        return "";
    }

    PxIpcTest::ScopedTestEnvironment env_;
};

TEST_F(SettingsTest, TypedAccessorsReadNestedKeys) {
    const Settings settings = Settings::FromText(
        R"({"a": {"b": {"text": "x\u00e9", "count": -7, "on": true,
                        "names": ["one", "two"], "digest": "00ff7Fa0"}}})",
        "inline");
    EXPECT_EQ(settings.GetString("a.b.text"), "x\xC3\xA9");
    EXPECT_EQ(settings.GetInteger("a.b.count"), -7);
    EXPECT_TRUE(settings.GetBool("a.b.on"));
    EXPECT_EQ(settings.GetStringList("a.b.names"), (std::vector<std::string>{"one", "two"}));
    // The length is given because the first byte is NUL; without it the expected string would be
    // empty.
    EXPECT_EQ(settings.GetHexBytes("a.b.digest"), std::string("\x00\xff\x7f\xa0", 4));
    EXPECT_TRUE(settings.Has("a.b"));
    // A path that continues below a string is simply absent, not an error.
    EXPECT_FALSE(settings.Has("a.b.text.deeper"));
    EXPECT_FALSE(settings.Has("a.c"));
}

TEST_F(SettingsTest, AccessorErrorsNameTheKeyAndTheFile) {
    const Settings settings =
        Settings::FromText(R"({"s": "text", "n": 1, "list": ["a", 2], "hex": "abc", "badhex": "zz"})", "cfg.json");
    // The calls run while the array is being built. "abc" fails for its odd number of digits, "zz"
    // for its characters, and the list for its one number.
    const struct {
        std::string error;
        const char* expected;
    } cases[] = {
        {ErrorOf([&] { settings.GetString("missing.key"); }),
         "The settings file \"cfg.json\" has no setting \"missing.key\""},
        {ErrorOf([&] { settings.GetString("n"); }), "The setting \"n\" in \"cfg.json\" is not a string"},
        {ErrorOf([&] { settings.GetInteger("s"); }), "The setting \"s\" in \"cfg.json\" is not an integer"},
        {ErrorOf([&] { settings.GetBool("n"); }), "The setting \"n\" in \"cfg.json\" is not a boolean"},
        {ErrorOf([&] { settings.GetStringList("list"); }),
         "The setting \"list\" in \"cfg.json\" is not a list of strings"},
        {ErrorOf([&] { settings.GetHexBytes("hex"); }), "The setting \"hex\" in \"cfg.json\" is not hexadecimal text"},
        {ErrorOf([&] { settings.GetHexBytes("badhex"); }),
         "The setting \"badhex\" in \"cfg.json\" is not hexadecimal text"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST_F(SettingsTest, MissingOrMalformedFilesAreRefusedClearly) {
    const std::string missing = (env_.Root() / "absent.json").string();
    EXPECT_EQ(ErrorOf([&] { Settings::Load(missing); }),
              "Cannot open the settings file \"" + missing + "\" (set PXIPC_SETTINGS to the settings file's path)");
    for (const std::string text : {"{\"a\": ", "[1, 2]", "{\"a\": 1} {\"b\": 2}", "{\"a\": 1, \"a\": 2}"}) {
        const std::string path = Write("bad.json", text);
        const std::string error = ErrorOf([&] { Settings::Load(path); });
        // rfind from position 0 can only match at the start, so this compares the prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(error.rfind("The settings file \"" + path + "\"", 0), 0u) << text << ": " << error;
    }
}

TEST_F(SettingsTest, CurrentFollowsTheEnvironmentVariable) {
    // The default file must exist and parse, or Current() would throw here.
    env_.Set(Settings::kPathVariable, std::nullopt);
    EXPECT_EQ(Settings::FilePath(), Settings::DefaultFilePath());
    EXPECT_EQ(Settings::Current()->Origin(), Settings::DefaultFilePath());

    const std::string first = Write("first.json", R"({"id": "first"})");
    const std::string second = Write("second.json", R"({"id": "second"})");
    env_.Set(Settings::kPathVariable, first);
    EXPECT_EQ(Settings::Current()->GetString("id"), "first");
    // Changing the variable must take effect within the same process: settings kept from the first
    // path would still say "first".
    env_.Set(Settings::kPathVariable, second);
    EXPECT_EQ(Settings::Current()->GetString("id"), "second");

    // A good load beforehand must not hide the missing file.
    env_.Set(Settings::kPathVariable, (env_.Root() / "absent.json").string());
    EXPECT_THROW(Settings::Current(), SettingsError);
}

}  // namespace
