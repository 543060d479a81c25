#include "sso/service_log.h"

#include <ostream>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using Corvanta::PellixServices::ServiceLog;
using Corvanta::PXSDKLog::LogLevel;

// Counts how often a line's argument is written into a line.
struct Counted {
    int* writes;
};

std::ostream& operator<<(std::ostream& out, const Counted& counted) {
    ++*counted.writes;
    return out << "counted";
}

// Two lines per request at a level that is off must cost nothing.
TEST(ServiceLog, FillsALineOnlyWhenItsLevelIsWritten) {
    PxIpcTest::ScopedLogCapture log("info");
    int writes = 0;
    ServiceLog(LogLevel::Debug, "debug %1%", Counted{&writes});
    EXPECT_EQ(writes, 0);
    ServiceLog(LogLevel::Info, "info %1% %2%", Counted{&writes}, 7);
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(log.Contains("debug"));
    EXPECT_TRUE(log.Contains("[info] info counted 7"));
}

}  // namespace
