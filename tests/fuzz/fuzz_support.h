#pragma once

// What the fuzz targets share: a logger that takes every level, so that the lines built from
// outside input are formatted and read, and then drops them.

#include <cwchar>

#include "foundation/ilogger.h"

namespace PxIpcFuzz {

class DiscardingLogger : public Corvanta::PXSDKLog::ILogger {
public:
    void LogFatal(const wchar_t* text) override { Take(text); }
    void LogError(const wchar_t* text) override { Take(text); }
    void LogWarn(const wchar_t* text) override { Take(text); }
    void LogInfo(const wchar_t* text) override { Take(text); }
    void LogDebug(const wchar_t* text) override { Take(text); }
    void LogTrace(const wchar_t* text) override { Take(text); }
    void LogDebugDev(const wchar_t* text) override { Take(text); }
    void LogTest(const wchar_t* text) override { Take(text); }
    void LogPerf(const wchar_t* text) override { Take(text); }
    void Log(const wchar_t* text, Corvanta::PXSDKLog::LogLevel) override { Take(text); }
    bool IsEnabledFor(Corvanta::PXSDKLog::LogLevel) const override { return true; }

    // Characters of every line taken, so that reading them cannot be optimised away.
    size_t characters = 0;

private:
    void Take(const wchar_t* text) { characters += std::wcslen(text); }
};

}  // namespace PxIpcFuzz
