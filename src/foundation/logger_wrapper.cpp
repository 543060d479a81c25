#include "foundation/logger_wrapper.h"

#include <utility>

namespace Corvanta::PXSDKLog {

LoggerWrapper::LoggerWrapper(std::shared_ptr<Logger> logger) : logger(std::move(logger)) {}

LoggerWrapper::~LoggerWrapper() = default;

void LoggerWrapper::LogFatal(const wchar_t* text) {
    if (logger) logger->LogFatal(text);
}
void LoggerWrapper::LogError(const wchar_t* text) {
    if (logger) logger->LogError(text);
}
void LoggerWrapper::LogWarn(const wchar_t* text) {
    if (logger) logger->LogWarn(text);
}
void LoggerWrapper::LogInfo(const wchar_t* text) {
    if (logger) logger->LogInfo(text);
}
void LoggerWrapper::LogDebug(const wchar_t* text) {
    if (logger) logger->LogDebug(text);
}
void LoggerWrapper::LogTrace(const wchar_t* text) {
    if (logger) logger->LogTrace(text);
}
void LoggerWrapper::LogDebugDev(const wchar_t* text) {
    if (logger) logger->LogDebugDev(text);
}
void LoggerWrapper::LogTest(const wchar_t* text) {
    if (logger) logger->LogTest(text);
}
void LoggerWrapper::LogPerf(const wchar_t* text) {
    if (logger) logger->LogPerf(text);
}
void LoggerWrapper::Log(const wchar_t* text, LogLevel level) {
    if (logger) logger->Log(text, level);
}
bool LoggerWrapper::IsEnabledFor(LogLevel level) const {
    return logger ? logger->IsEnabledFor(level) : false;
}

}  // namespace Corvanta::PXSDKLog
