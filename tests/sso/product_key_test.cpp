#include "sso/product_key.h"

#include <gtest/gtest.h>

namespace {

using namespace Corvanta::PellixServices;

TEST(ExecutableStem, TakesTheLastComponentWithoutItsLastExtension) {
    const struct {
        const char* path;
        const char* stem;
    } cases[] = {
        {"C:\\Apps\\Tool.exe", "Tool"},
        {"C:/Apps/Tool.exe", "Tool"},
        {"/opt/apps/tool", "tool"},
        {"mixed/dir\\Tool.v2.exe", "Tool.v2"},
        {"Tool.exe", "Tool"},
        {"/opt/apps/.hidden", ".hidden"},
        {"dir.d/tool", "tool"},
        {"C:\\Apps\\", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExecutableStem(c.path), c.stem) << c.path;
    }
}

TEST(MakeProductKey, JoinsStemProductPidAndSession) {
    ConnectedClient client;
    client.identitySessionId = "identity";
    client.pid = 4242;
    client.productName = "Viewer Pro";
    client.executableFile = "C:\\Program Files\\Corvanta\\Viewer.exe";
    client.sessionId = "-81985529216486895";
    EXPECT_EQ(MakeProductKey(client), "Viewer:Viewer Pro:4242:-81985529216486895");
}

}  // namespace
