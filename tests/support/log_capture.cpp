#include "support/log_capture.h"

#include <fstream>

#include "PXSDKLog/log_control.h"

namespace PxIpcTest {

ScopedLogCapture::ScopedLogCapture(const std::string& level)
    : environment_(std::make_unique<ScopedTestEnvironment>()),
      file_(environment_->Root() / "pxsdk.log") {
    environment_->Set("PXSDK_LOG_FILE", file_.string());
    environment_->Set("PXSDK_LOG_LEVEL", level);
    Corvanta::PXSDKLog::ReloadConfiguration();
}

ScopedLogCapture::~ScopedLogCapture() {
    environment_.reset();  // restores the previous variables
    Corvanta::PXSDKLog::ReloadConfiguration();
}

std::vector<std::string> ScopedLogCapture::Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool ScopedLogCapture::Contains(const std::string& text) const {
    for (const auto& line : Lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

size_t ScopedLogCapture::Count(const std::string& text) const {
    size_t count = 0;
    for (const auto& line : Lines()) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace PxIpcTest
