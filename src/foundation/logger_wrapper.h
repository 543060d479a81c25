#pragma once

#include <memory>

#include "PXSDKLog/logger.h"
#include "foundation/ilogger.h"

namespace Corvanta::PXSDKLog {

// Forwards every call unchanged to the shared Logger; without one it swallows every line and
// reports every level as disabled.
class LoggerWrapper : public ILogger {
public:
    explicit LoggerWrapper(std::shared_ptr<Logger> logger);
    ~LoggerWrapper() override;

    void LogFatal(const wchar_t* text) override;
    void LogError(const wchar_t* text) override;
    void LogWarn(const wchar_t* text) override;
    void LogInfo(const wchar_t* text) override;
    void LogDebug(const wchar_t* text) override;
    void LogTrace(const wchar_t* text) override;
    void LogDebugDev(const wchar_t* text) override;
    void LogTest(const wchar_t* text) override;
    void LogPerf(const wchar_t* text) override;
    void Log(const wchar_t* text, LogLevel level) override;
    bool IsEnabledFor(LogLevel level) const override;

private:
    std::shared_ptr<Logger> logger;
};

}  // namespace Corvanta::PXSDKLog
