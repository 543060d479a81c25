#include "sso/service_log.h"

#include "foundation/text_utils.h"

namespace Corvanta::PellixServices {

namespace {

PXSDKLog::Logger processLogger = PXSDKLog::Logger::GetInstance(L"PxIPCServer");

}  // namespace

PXSDKLog::Logger& ServiceLogger() {
    return processLogger;
}

void ServiceLog(PXSDKLog::LogLevel level, const std::string& text) {
    processLogger.Log(StdUtil::Utf8ToWide(text).c_str(), level);
}

}  // namespace Corvanta::PellixServices
