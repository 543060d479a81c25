#include "sso/service_settings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "foundation/settings.h"
#include "support/test_environment.h"

namespace {

using namespace Corvanta::PellixServices;

TEST(ServiceSettings, ShippedFileHoldsTheSessionIdAndThreeClientIds) {
    const ServiceSettings settings = LoadServiceSettings();
    EXPECT_EQ(settings.serverSessionId.size(), 38u);
    EXPECT_EQ(settings.serverSessionId.front(), '{');
    EXPECT_EQ(settings.serverSessionId.back(), '}');
    for (const auto& id : settings.serverClientIds) {
        EXPECT_EQ(id.size(), 32u) << id;
    }
}

TEST(ServiceSettings, ShippedFileHoldsThreeLegacyConsumerKeysAndSecretsOf172Characters) {
    const LegacySsoSettings settings = LoadLegacySsoSettings();
    for (const auto& texts : {settings.consumerKeys, settings.consumerSecrets}) {
        for (const auto& text : texts) {
            EXPECT_EQ(text.size(), 172u) << text;
        }
    }
    EXPECT_NE(settings.consumerKeys[0], settings.consumerKeys[1]);
    EXPECT_NE(settings.consumerKeys[0], settings.consumerSecrets[0]);
}

TEST(ServiceSettings, MissingOrShortListIsASettingsError) {
    PxIpcTest::ScopedTestEnvironment environment;
    int file = 0;
    for (const char* text : {R"({"service": {"serverSessionId": "{x}"}})",
                             R"({"service": {"serverSessionId": "{x}", "serverClientIds": ["a", "b"]}})"}) {
        const auto path = environment.Root() / ("settings" + std::to_string(++file) + ".json");
        std::ofstream(path) << text;
        environment.Set(Corvanta::StdUtil::Settings::kPathVariable, path.string());
        EXPECT_THROW(LoadServiceSettings(), Corvanta::StdUtil::SettingsError) << text;
    }
    const auto path = environment.Root() / "legacy.json";
    std::ofstream(path) << R"({"legacySso": {"consumerKeys": ["a", "b", "c"], "consumerSecrets": ["a", "b"]}})";
    environment.Set(Corvanta::StdUtil::Settings::kPathVariable, path.string());
    EXPECT_THROW(LoadLegacySsoSettings(), Corvanta::StdUtil::SettingsError);
}

}  // namespace
