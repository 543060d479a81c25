#pragma once

#include <cstdint>
#include <memory>

// The product family's logging library, as far as PxIPCServer uses it.
//
// Where the lines go and how detailed they are comes from the environment:
//   PXSDK_LOG_FILE   path of a file that lines are appended to; unset or empty: standard error.
//   PXSDK_LOG_LEVEL  the most detailed level written: "error", "warn", "info" (default),
//                    "debug" or "trace" (or the numbers 2, 4, 8, 16, 32).
//   PXSDK_LOG_MAX_SIZE   the size in bytes at which the file is rotated (default 16 MiB):
//                    "log.txt" becomes "log.1.txt", "log.1.txt" becomes "log.2.txt", ...
//   PXSDK_LOG_MAX_FILES  the files kept in all, the one written included (default 3); the
//                    oldest is deleted at a rotation. Anything but a positive number means the
//                    default.
// The environment is read again whenever a Logger is constructed or GetInstance is called, and
// by ReloadConfiguration() (PXSDKLog/log_control.h); the destination and the level are one
// process-wide setting that every logger, including ones made earlier, follows from then on.
//
// Each line is "[YYYY-MM-DD HH:MM:SS.mmm] [<logger name>] [<level>] <text>" and is flushed as it
// is written, so a test can read the file back right after the call that logs. The simplest way
// for a test to observe log lines is PxIpcTest::ScopedLogCapture (tests/support/log_capture.h),
// which points both variables at a temporary file and reloads; by hand:
//   setenv("PXSDK_LOG_FILE", "/tmp/x/log.txt", 1); setenv("PXSDK_LOG_LEVEL", "trace", 1);
//   Corvanta::PXSDKLog::ReloadConfiguration();
//   ... code under test logs ...; read /tmp/x/log.txt.
// Level names in the lines: LogFatal "critical"; LogError and level 2 "error"; LogWarn and 4
// "warning"; LogInfo, LogTest, LogPerf and 8 "info"; LogDebug, LogDebugDev and 16 "debug";
// LogTrace and 32 "trace".

namespace Corvanta::PXSDKLog {

// Passed as a 32-bit value; these are the only values PxIPCServer passes. Any other value is
// treated as the nearest listed level at or above its magnitude (0 and 1 as Error, above 32 as
// Trace).
enum class LogLevel : std::int32_t {
    Error = 2,
    Warn = 4,
    Info = 8,
    Debug = 16,
    Trace = 32,
};

class Logger {
public:
    // A logger of its own with that name (null is taken as an empty name).
    explicit Logger(const wchar_t* name);
    ~Logger();
    Logger(const Logger&);
    Logger& operator=(const Logger&);

    // The library's shared logger of that name: every call with the same name returns a handle
    // to the same logger.
    static Logger GetInstance(const wchar_t* name);

    // Each writes one line at its severity; a null text writes nothing. Safe to call from any
    // number of threads on one object.
    void LogFatal(const wchar_t* text);
    void LogError(const wchar_t* text);
    void LogWarn(const wchar_t* text);
    void LogInfo(const wchar_t* text);
    void LogDebug(const wchar_t* text);
    void LogTrace(const wchar_t* text);
    void LogDebugDev(const wchar_t* text);
    void LogTest(const wchar_t* text);
    void LogPerf(const wchar_t* text);
    void Log(const wchar_t* text, LogLevel level);

    // Whether a line at that level would be written under the current configuration.
    bool IsEnabledFor(LogLevel level) const;

private:
    struct Impl;
    explicit Logger(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace Corvanta::PXSDKLog
