#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_environment.h"

namespace PxIpcTest {

// Sends every line of the logging stand-in (all loggers, including ones made before) to a
// temporary file at the given level ("error", "warn", "info", "debug", "trace") for the lifetime
// of the object, then restores the previous destination and level.
//
//   PxIpcTest::ScopedLogCapture log("trace");
//   ... code under test logs ...
//   EXPECT_TRUE(log.Contains("Client connected"));
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(const std::string& level = "trace");
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    const std::filesystem::path& File() const { return file_; }
    // Every line written so far, with its "[time] [logger] [level] " prefix.
    std::vector<std::string> Lines() const;
    // Whether some line contains the text.
    bool Contains(const std::string& text) const;
    // How many lines contain the text.
    size_t Count(const std::string& text) const;

private:
    std::unique_ptr<ScopedTestEnvironment> environment_;
    std::filesystem::path file_;
};

// The length in bytes of the longest record of a log file written by the logging stand-in; a
// record begins with its "[date time]" and may span several lines.
size_t LongestLogRecord(const std::filesystem::path& file);

}  // namespace PxIpcTest
