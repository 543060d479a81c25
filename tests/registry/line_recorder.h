#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ilogger.h"
#include "foundation/text_utils.h"

namespace PxIpcTest {

// An ILogger that keeps every line with its level, so that tests can compare whole lines at
// one level (the registry and store tests check exact texts, levels and their order).
class LineRecorder : public Corvanta::PXSDKLog::ILogger {
public:
    struct Line {
        int level;
        std::string text;
    };

    void LogFatal(const wchar_t* text) override { Add(1, text); }
    void LogError(const wchar_t* text) override { Add(2, text); }
    void LogWarn(const wchar_t* text) override { Add(4, text); }
    void LogInfo(const wchar_t* text) override { Add(8, text); }
    void LogDebug(const wchar_t* text) override { Add(16, text); }
    void LogTrace(const wchar_t* text) override { Add(32, text); }
    void LogDebugDev(const wchar_t* text) override { Add(16, text); }
    void LogTest(const wchar_t* text) override { Add(16, text); }
    void LogPerf(const wchar_t* text) override { Add(16, text); }
    void Log(const wchar_t* text, Corvanta::PXSDKLog::LogLevel level) override { Add(static_cast<int>(level), text); }
    bool IsEnabledFor(Corvanta::PXSDKLog::LogLevel) const override { return true; }

    std::vector<Line> Lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // The texts logged at `level`, in order.
    std::vector<std::string> Texts(int level) const {
        std::vector<std::string> texts;
        for (const Line& line : Lines()) {
            if (line.level == level) texts.push_back(line.text);
        }
        return texts;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

private:
    void Add(int level, const wchar_t* text) {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back({level, Corvanta::StdUtil::WideToUtf8(text)});
    }

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace PxIpcTest
