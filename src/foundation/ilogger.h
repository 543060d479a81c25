#pragma once

#include "PXSDKLog/logger.h"

namespace Corvanta::PXSDKLog {

// What every component that logs holds, through a std::shared_ptr<ILogger> that may be empty,
// so that it can run without the logging library behind it. The texts are NUL-terminated and
// owned by the caller for the duration of the call.
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void LogFatal(const wchar_t* text) = 0;
    virtual void LogError(const wchar_t* text) = 0;
    virtual void LogWarn(const wchar_t* text) = 0;
    virtual void LogInfo(const wchar_t* text) = 0;
    virtual void LogDebug(const wchar_t* text) = 0;
    virtual void LogTrace(const wchar_t* text) = 0;
    virtual void LogDebugDev(const wchar_t* text) = 0;
    virtual void LogTest(const wchar_t* text) = 0;
    virtual void LogPerf(const wchar_t* text) = 0;
    virtual void Log(const wchar_t* text, LogLevel level) = 0;
    virtual bool IsEnabledFor(LogLevel level) const = 0;
};

}  // namespace Corvanta::PXSDKLog
