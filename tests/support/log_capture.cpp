#include "support/log_capture.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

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

size_t LongestLogRecord(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    static const std::regex recordStart(R"((^|\n)\[\d{4}-\d{2}-\d{2} )");
    size_t longest = 0;
    size_t start = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), recordStart); it != std::sregex_iterator(); ++it) {
        const auto position = static_cast<size_t>(it->position());
        longest = std::max(longest, position - start);
        start = position;
    }
    return std::max(longest, text.size() - start);
}

}  // namespace PxIpcTest
