#include "sso/service_log.h"

#include "foundation/text_utils.h"

namespace Corvanta::PellixServices {

namespace {

PXSDKLog::Logger processLogger = PXSDKLog::Logger::GetInstance(L"PxIPCServer");

// Products choose the names, ids and paths the lines show; with the logger's prefix a line stays
// under 4 KB.
constexpr size_t kLineLimit = 4000;

}  // namespace

PXSDKLog::Logger& ServiceLogger() {
    return processLogger;
}

void ServiceLog(PXSDKLog::LogLevel level, const std::string& text) {
    if (!processLogger.IsEnabledFor(level)) {
        return;
    }
    // Cut again once converted: each ill-formed byte is written as a U+FFFD of three bytes.
    const std::string written = StdUtil::WideToUtf8(StdUtil::Utf8ToWide(StdUtil::TruncateForLog(text, kLineLimit)));
    processLogger.Log(StdUtil::Utf8ToWide(StdUtil::TruncateForLog(written, kLineLimit)).c_str(), level);
}

}  // namespace Corvanta::PellixServices
