#pragma once

#include <string>

#include <boost/format.hpp>

#include "PXSDKLog/logger.h"

namespace Corvanta::PellixServices {

// The request service's process-wide logger "PxIPCServer", made when the library is loaded.
PXSDKLog::Logger& ServiceLogger();

// Writes one UTF-8 line through the process-wide logger, cut to a bounded length.
void ServiceLog(PXSDKLog::LogLevel level, const std::string& text);

// Fills the positional placeholders ("%1%", "%2%", ...) of a log line.
template <typename... Args>
std::string FormatLine(const char* pattern, const Args&... args) {
    boost::format format(pattern);
    (format % ... % args);
    return format.str();
}

// Fills the placeholders and writes the line only when its level is written: the lines of
// every request must cost nothing while their level is off.
template <typename First, typename... Rest>
void ServiceLog(PXSDKLog::LogLevel level, const char* pattern, const First& first, const Rest&... rest) {
    if (ServiceLogger().IsEnabledFor(level)) {
        ServiceLog(level, FormatLine(pattern, first, rest...));
    }
}

}  // namespace Corvanta::PellixServices
