#include "support/log_capture.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>

#include "PXSDKLog/log_control.h"

namespace PxIpcTest {

ScopedLogCapture::ScopedLogCapture(const std::string& level)
    : environment_(std::make_unique<ScopedTestEnvironment>()), file_(environment_->Root() / "pxsdk.log") {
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

namespace {

// Whether a record starts at `position`: "[" and a date, "[YYYY-MM-DD ".
bool RecordStartsAt(std::string_view text, size_t position) {
    constexpr std::string_view kShape = "[dddd-dd-dd ";
    if (text.size() - position < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[position + i]);
        if (kShape[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(kShape[i])) return false;
    }
    return true;
}

}  // namespace

size_t LongestLogRecord(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    // Records begin at the start of a line; the first one at the start of the file.
    size_t longest = 0;
    size_t start = 0;
    for (size_t line = text.find('\n'); line != std::string::npos; line = text.find('\n', line + 1)) {
        if (!RecordStartsAt(text, line + 1)) continue;
        longest = std::max(longest, line - start);
        start = line;
    }
    return std::max(longest, text.size() - start);
}

}  // namespace PxIpcTest
