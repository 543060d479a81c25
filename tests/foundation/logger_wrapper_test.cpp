/*
 * Checks the logger wrapper and the logger beneath it by reading back the lines that reach a
 * captured log. A log capture is set up with a level, calls are made through the wrapper or a
 * logger, and the captured lines are compared in number, order and text. The rotation test instead
 * sets environment variables, reloads the configuration and counts the files left on disk. The
 * logging configuration is shared by the loggers of the process, so a capture or reload has to
 * come before the calls it is meant to affect.
 */
#include "foundation/logger_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PXSDKLog/log_control.h"
#include "PXSDKLog/logger.h"
#include "support/log_capture.h"
#include "support/test_environment.h"

namespace {

using Corvanta::PXSDKLog::ILogger;
using Corvanta::PXSDKLog::Logger;
using Corvanta::PXSDKLog::LoggerWrapper;
using Corvanta::PXSDKLog::LogLevel;

// Ordered from the most severe to the most verbose. The enabled flags in the level test and the
// leveled lines in the forwarding test follow this order by position, so a change here must be
// made there too.
const std::vector<LogLevel> kLevels = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug,
                                       LogLevel::Trace};

// Makes 14 calls: nine through the named methods, then one Log call per entry of kLevels. The
// expected list of the forwarding test depends on this order.
void LogEverything(ILogger& logger) {
    logger.LogFatal(L"fatal line");
    logger.LogError(L"error line");
    logger.LogWarn(L"warn line");
    logger.LogInfo(L"info line");
    logger.LogDebug(L"debug line");
    logger.LogTrace(L"trace line");
    logger.LogDebugDev(L"debugdev line");
    logger.LogTest(L"test line");
    logger.LogPerf(L"perf line");
    for (LogLevel level : kLevels) {
        logger.Log(L"leveled line", level);
    }
}

TEST(LoggerWrapper, WithoutLoggerSwallowsEverythingAndReportsAllDisabled) {
    // Captures at trace, the most verbose level, so an empty log shows that the wrapper dropped
    // the calls and not that a level filtered them.
    PxIpcTest::ScopedLogCapture log("trace");
    std::shared_ptr<ILogger> wrapper = std::make_shared<LoggerWrapper>(nullptr);
    LogEverything(*wrapper);
    for (LogLevel level : kLevels) {
        EXPECT_FALSE(wrapper->IsEnabledFor(level)) << static_cast<int>(level);
    }
    EXPECT_TRUE(log.Lines().empty());
}

TEST(LoggerWrapper, ForwardsEveryOperationUnchanged) {
    PxIpcTest::ScopedLogCapture log("trace");
    auto wrapper = std::make_shared<LoggerWrapper>(std::make_shared<Logger>(L"PxIPCServer.Ipc"));
    LogEverything(*wrapper);
    // Percent signs must come through as plain text and not be taken for format placeholders. The
    // wide U+00E9 is expected as the two UTF-8 bytes C3 A9.
    wrapper->LogInfo(L"caf\u00E9 %1% 100%");

    // One entry per call, in call order. Three methods have no level name of their own in the
    // output: LogDebugDev is written as debug, LogTest and LogPerf as info.
    const std::vector<std::string> expected = {
        "[PxIPCServer.Ipc] [critical] fatal line",
        "[PxIPCServer.Ipc] [error] error line",
        "[PxIPCServer.Ipc] [warning] warn line",
        "[PxIPCServer.Ipc] [info] info line",
        "[PxIPCServer.Ipc] [debug] debug line",
        "[PxIPCServer.Ipc] [trace] trace line",
        "[PxIPCServer.Ipc] [debug] debugdev line",
        "[PxIPCServer.Ipc] [info] test line",
        "[PxIPCServer.Ipc] [info] perf line",
        "[PxIPCServer.Ipc] [error] leveled line",
        "[PxIPCServer.Ipc] [warning] leveled line",
        "[PxIPCServer.Ipc] [info] leveled line",
        "[PxIPCServer.Ipc] [debug] leveled line",
        "[PxIPCServer.Ipc] [trace] leveled line",
        "[PxIPCServer.Ipc] [info] caf\xC3\xA9 %1% 100%",
    };
    const auto lines = log.Lines();
    // Must stop the test on a mismatch, because the loop below indexes both vectors with the same
    // counter.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each line is "[time] " followed by the logger name, the level and the text as given.
        const auto pos = lines[i].find("] ");
        // Without this stop a missing separator would go unnoticed: npos + 2 wraps round to 1, and
        // substr would return an unrelated part of the line.
        ASSERT_NE(pos, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(pos + 2), expected[i]);
    }
}

TEST(LoggerWrapper, IsEnabledForFollowsTheConfiguredLevel) {
    struct Case {
        const char* level;
        std::vector<bool> enabled;  // for 2, 4, 8, 16, 32
    };
    const std::vector<Case> cases = {
        {"error", {true, false, false, false, false}},
        {"warn", {true, true, false, false, false}},
        {"info", {true, true, true, false, false}},
        {"debug", {true, true, true, true, false}},
        {"trace", {true, true, true, true, true}},
        {"unknown", {true, true, true, false, false}},  // falls back to info
    };
    for (const auto& c : cases) {
        // A new capture for each case sets that case's level, and its log starts without the lines
        // of the case before.
        PxIpcTest::ScopedLogCapture log(c.level);
        LoggerWrapper wrapper(std::make_shared<Logger>(L"PxIPCServer"));
        for (size_t i = 0; i < kLevels.size(); ++i) {
            EXPECT_EQ(wrapper.IsEnabledFor(kLevels[i]), c.enabled[i])
                << c.level << " asked for " << static_cast<int>(kLevels[i]);
        }
        for (LogLevel level : kLevels) {
            wrapper.Log(L"line", level);
        }
        // What IsEnabledFor answers and what Log writes must agree. With "warn", two of the five
        // flags are true, so the five calls leave two lines.
        EXPECT_EQ(log.Lines().size(), static_cast<size_t>(std::count(c.enabled.begin(), c.enabled.end(), true)))
            << c.level;
    }
}

TEST(PxSdkLogger, GetInstanceSharesOneLoggerPerName) {
    PxIpcTest::ScopedLogCapture log("info");
    Logger first = Logger::GetInstance(L"PxIPCServer");
    Logger second = Logger::GetInstance(L"PxIPCServer");
    first.LogInfo(L"one");
    second.LogInfo(L"two");
    Logger::GetInstance(L"Other").LogInfo(L"three");
    const auto lines = log.Lines();
    // Three calls must give exactly three lines: asking twice for the same name may neither lose a
    // line nor write it twice.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[PxIPCServer] [info] one"), std::string::npos);
    EXPECT_NE(lines[1].find("[PxIPCServer] [info] two"), std::string::npos);
    EXPECT_NE(lines[2].find("[Other] [info] three"), std::string::npos);
}

TEST(PxSdkLogger, LoggerMadeBeforeReloadFollowsTheNewDestination) {
    // Has to be made before the capture, since the test is about a logger that already exists when
    // the destination and level change.
    Logger early(L"early");
    PxIpcTest::ScopedLogCapture log("debug");
    early.Log(L"after reload", LogLevel::Debug);
    EXPECT_TRUE(early.IsEnabledFor(LogLevel::Debug));
    EXPECT_TRUE(log.Contains("[early] [debug] after reload"));
}

TEST(PxSdkLogger, ConcurrentCallsOnOneLoggerWriteWholeLines) {
    PxIpcTest::ScopedLogCapture log("debug");
    Logger logger(L"PxIPCServer.Ipc");
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            // The long run of x makes each line big enough that a write broken up by another
            // thread would be visible in the checks below.
            const std::wstring text = L"thread " + std::to_wstring(t) + L" " + std::wstring(100, L'x');
            for (int i = 0; i < kLines; ++i) logger.Log(text.c_str(), LogLevel::Debug);
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::string middle = "] [PxIPCServer.Ipc] [debug] thread ";
    const std::string tail = std::string(100, 'x');
    for (const auto& line : lines) {
        // "[time] [name] [debug] thread N xxx...": nothing of another line mixed in.
        const auto pos = line.find(middle);
        ASSERT_NE(pos, std::string::npos) << line;
        // The 2 stands for the thread digit and the space after it, so the text after the middle
        // part is 102 characters long. This holds while kThreads is at most 10, as a larger thread
        // number would take two digits.
        ASSERT_EQ(line.size(), pos + middle.size() + 2 + tail.size()) << line;
        EXPECT_TRUE(line[pos + middle.size()] >= '0' && line[pos + middle.size()] <= '3') << line;
        EXPECT_EQ(line.substr(pos + middle.size() + 1), " " + tail) << line;
    }
}

// A log under steady load must stay within its bounds: the file is rotated at its size and
// only the newest files are kept.
TEST(PxSdkLogger, TheFileIsRotatedAtItsSizeAndOnlyTheNewestFilesAreKept) {
    const struct {
        const char* name;
        std::optional<std::string> maxSize;
        std::optional<std::string> maxFiles;
        size_t expectedMaxSize;
        int expectedFiles;
    } cases[] = {
        {"set by the environment", "4096", "2", 4096, 2},
        {"three files by default", "4096", std::nullopt, 4096, 3},
        {"a count that is no number means the default", "4096", "many", 4096, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PxIpcTest::ScopedTestEnvironment environment;
        const std::filesystem::path file = environment.Root() / "log.txt";
        environment.Set("PXSDK_LOG_FILE", file.string());
        environment.Set("PXSDK_LOG_LEVEL", "info");
        environment.Set("PXSDK_LOG_MAX_SIZE", c.maxSize);
        environment.Set("PXSDK_LOG_MAX_FILES", c.maxFiles);
        // The variables must be set before this call, which makes the logging code take them up.
        Corvanta::PXSDKLog::ReloadConfiguration();
        Logger logger(L"Rotation");
        const std::wstring text(200, L'r');
        // 200 lines of 200 characters come to at least 40,000 bytes, while three files of 4096
        // hold 12,288. Even the largest case therefore has to rotate several times and discard old
        // files.
        for (int i = 0; i < 200; ++i) logger.LogInfo(text.c_str());

        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(environment.Root())) {
            // rfind with position 0 can match only at the start, so this is a prefix test: log.txt
            // and log.1.txt count, other entries in the directory do not.
            if (entry.path().filename().string().rfind("log", 0) != 0) continue;
            ++files;
            EXPECT_LE(entry.file_size(), c.expectedMaxSize) << entry.path();
        }
        EXPECT_EQ(files, c.expectedFiles);
        EXPECT_TRUE(std::filesystem::exists(environment.Root() / "log.1.txt"));
    }
    // Comes after the loop, when the environment object of the last case has been destroyed, so
    // that logging does not go on with the settings loaded for that case.
    Corvanta::PXSDKLog::ReloadConfiguration();
}

}  // namespace
