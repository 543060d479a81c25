/*
 * Writes the lines of all loggers through one spdlog sink. A Logger carries only a name; its calls
 * pass name, severity and text to the single Destination, which drops what is below the current
 * level, encodes the rest as UTF-8 and flushes it. Reload swaps the sink under a mutex, while a
 * write already under way finishes on the sink it picked up.
 */
#include "PXSDKLog/logger.h"
#include "PXSDKLog/log_control.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace Corvanta::PXSDKLog {
namespace {

constexpr const char* kFileVariable = "PXSDK_LOG_FILE";
constexpr const char* kLevelVariable = "PXSDK_LOG_LEVEL";
constexpr const char* kMaxSizeVariable = "PXSDK_LOG_MAX_SIZE";
constexpr const char* kMaxFilesVariable = "PXSDK_LOG_MAX_FILES";
constexpr std::size_t kDefaultMaxSize = std::size_t{16} << 20;
constexpr std::size_t kDefaultMaxFiles = 3;
// spdlog keeps at most 200000 rotated files.
constexpr std::size_t kMostFiles = 200000;
constexpr const char* kLinePattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";

// The stand-in must not depend on PxIPCServer, so it carries its own small encoder; anything
// that is not a Unicode scalar value becomes U+FFFD.
std::string ToUtf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (; *text != L'\0'; ++text) {
        // Each wchar_t is taken as a whole code point, as with the 32-bit type on Linux;
        // surrogates are not paired up. A negative value turns into a huge unsigned one and so is
        // replaced as well.
        auto c = static_cast<std::uint32_t>(*text);
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // For example U+20AC: the top bits give 2, the middle six 0x02 and the low six 0x2C,
            // so the bytes are E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The tests run upwards, so 5 fails the one for 4 and becomes info, and 33 falls through to trace.
// Negative values meet the first test and become err.
spdlog::level::level_enum ToSpdLevel(LogLevel level) {
    const auto value = static_cast<std::int32_t>(level);
    if (value <= 2) return spdlog::level::err;
    if (value <= 4) return spdlog::level::warn;
    if (value <= 8) return spdlog::level::info;
    if (value <= 16) return spdlog::level::debug;
    return spdlog::level::trace;
}

// Case does not matter, but the whole text must match: "Trace" is found, while "debug " with a
// trailing blank counts as unknown and gives info, as an unset variable does.
spdlog::level::level_enum ParseLevel(const char* text) {
    if (text == nullptr) {
        return spdlog::level::info;
    }
    std::string name(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::map<std::string, spdlog::level::level_enum> kLevels = {
        {"error", spdlog::level::err},    {"2", spdlog::level::err},       {"warn", spdlog::level::warn},
        {"warning", spdlog::level::warn}, {"4", spdlog::level::warn},      {"info", spdlog::level::info},
        {"8", spdlog::level::info},       {"debug", spdlog::level::debug}, {"16", spdlog::level::debug},
        {"trace", spdlog::level::trace},  {"32", spdlog::level::trace},
    };
    const auto it = kLevels.find(name);
    return it == kLevels.end() ? spdlog::level::info : it->second;
}

// A positive whole number from the environment, else the default.
std::size_t ParseCount(const char* text, std::size_t fallback, std::size_t most) {
    // strtoull would skip leading blanks and accept a sign, making a huge number of "-1"; asking
    // for a digit first excludes both.
    if (text == nullptr || *text < '0' || *text > '9') {
        return fallback;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // A number with anything after it is refused as a whole: "16M" gives the default, not 16.
    if (errno != 0 || *end != '\0' || value == 0) {
        return fallback;
    }
    return static_cast<std::size_t>(std::min<unsigned long long>(value, most));
}

// Where the lines go: the file, the size at which it is rotated and the files kept in all.
struct Target {
    std::string path;
    std::size_t maxSize = kDefaultMaxSize;
    std::size_t maxFiles = kDefaultMaxFiles;

    // Decides whether Reload keeps the open sink. A new field must be compared here too, or a
    // change to it alone would go unnoticed.
    bool operator==(const Target& other) const {
        return path == other.path && maxSize == other.maxSize && maxFiles == other.maxFiles;
    }
};

// The one destination and level that all loggers share.
class Destination {
public:
    // Never destroyed, so that loggers used from other static destructors at exit still work.
    static Destination& Instance() {
        static Destination* instance = new Destination;
        return *instance;
    }

    // Re-reads the environment; the sink is only replaced when the file or its bounds changed.
    void Reload() {
        const char* file = std::getenv(kFileVariable);
        Target target;
        target.path = file ? file : "";
        target.maxSize = ParseCount(std::getenv(kMaxSizeVariable), kDefaultMaxSize, SIZE_MAX);
        // ParseCount does not return 0 here, so the subtraction of 1 below cannot wrap. The limit
        // is one above kMostFiles because the file being written counts too: 500000 is cut to
        // 200001, of which 200000 are rotated files.
        target.maxFiles = ParseCount(std::getenv(kMaxFilesVariable), kDefaultMaxFiles, kMostFiles + 1);
        const auto level = ParseLevel(std::getenv(kLevelVariable));
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before the early return, so a new level takes effect even when the file stays the
        // same.
        level_.store(level);
        // After a failed open, target_ still holds the path asked for, so standard error stays in
        // use until the path or its bounds change.
        if (sink_ && target == target_) {
            return;
        }
        std::shared_ptr<spdlog::sinks::sink> sink;
        if (!target.path.empty()) {
            try {
                // spdlog counts the rotated files beside the one written.
                sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(target.path, target.maxSize,
                                                                              target.maxFiles - 1);
            } catch (const std::exception&) {
                sink.reset();
            }
        }
        if (!sink) {
            sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        }
        // Set before the sink is published in sink_, so no line goes out in spdlog's default
        // format.
        sink->set_pattern(kLinePattern);
        sink_ = std::move(sink);
        target_ = std::move(target);
    }

    // spdlog's levels rise with severity, so at info a warning passes and a debug line does not.
    // The level is atomic, so a dropped line costs no lock.
    bool Enabled(spdlog::level::level_enum level) const { return level >= level_.load(); }

    void Write(const std::string& name, spdlog::level::level_enum level, const wchar_t* text) {
        if (text == nullptr || !Enabled(level)) {
            return;
        }
        std::shared_ptr<spdlog::sinks::sink> sink;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The copied pointer keeps the sink alive if Reload replaces it meanwhile. Writing
            // happens outside mutex_, and the _mt sinks do their own locking.
            sink = sink_;
        }
        const std::string line = ToUtf8(text);
        try {
            // log_msg only refers to the name and the text, so both must live until log returns.
            sink->log(spdlog::details::log_msg(name, level, line));
            sink->flush();
        } catch (const std::exception&) {
            // A failing destination is the logging library's own business.
        }
    }

private:
    // Loading here gives sink_ a value before any Write can run, so Write need not test for null.
    Destination() { Reload(); }

    std::mutex mutex_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    Target target_;
    std::atomic<spdlog::level::level_enum> level_{spdlog::level::info};
};

}  // namespace

struct Logger::Impl {
    std::string name;
};

void ReloadConfiguration() {
    Destination::Instance().Reload();
}

Logger::Logger(const wchar_t* name) : impl_(std::make_shared<Impl>(Impl{ToUtf8(name)})) {
    Destination::Instance().Reload();
}

// For GetInstance, which has already reloaded the configuration, so this constructor does not.
Logger::Logger(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Logger::~Logger() = default;
// Copies share one Impl, which holds nothing but the name.
Logger::Logger(const Logger&) = default;
Logger& Logger::operator=(const Logger&) = default;

Logger Logger::GetInstance(const wchar_t* name) {
    struct Registry {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<Impl>> instances;
    };
    static Registry* registry = new Registry;  // never destroyed, like the destination
    Destination::Instance().Reload();
    const std::string key = ToUtf8(name);
    std::lock_guard<std::mutex> lock(registry->mutex);
    // operator[] adds an empty pointer for a new name, filled in under the same lock, so two
    // threads asking for it first still share one Impl. Null and an empty name lead to the same
    // entry.
    auto& impl = registry->instances[key];
    if (!impl) {
        impl = std::make_shared<Impl>(Impl{key});
    }
    return Logger(impl);
}

// Only writes the line and does not end the process. No level that ParseLevel returns is above
// critical, so the level filter lets it through.
void Logger::LogFatal(const wchar_t* text) {
    Destination::Instance().Write(impl_->name, spdlog::level::critical, text);
}
void Logger::LogError(const wchar_t* text) {
    Destination::Instance().Write(impl_->name, spdlog::level::err, text);
}
void Logger::LogWarn(const wchar_t* text) {
    Destination::Instance().Write(impl_->name, spdlog::level::warn, text);
}
void Logger::LogInfo(const wchar_t* text) {
    Destination::Instance().Write(impl_->name, spdlog::level::info, text);
}
void Logger::LogDebug(const wchar_t* text) {
    Destination::Instance().Write(impl_->name, spdlog::level::debug, text);
}
void Logger::LogTrace(const wchar_t* text) {
    Destination::Instance().Write(impl_->name, spdlog::level::trace, text);
}
void Logger::LogDebugDev(const wchar_t* text) {
    Destination::Instance().Write(impl_->name, spdlog::level::debug, text);
}
void Logger::LogTest(const wchar_t* text) {
    Destination::Instance().Write(impl_->name, spdlog::level::info, text);
}
void Logger::LogPerf(const wchar_t* text) {
    Destination::Instance().Write(impl_->name, spdlog::level::info, text);
}
// Reaches err at most, since ToSpdLevel has no value for critical; only LogFatal writes that.
void Logger::Log(const wchar_t* text, LogLevel level) {
    Destination::Instance().Write(impl_->name, ToSpdLevel(level), text);
}

// Uses the same mapping as Log, so both agree on a level, unless a reload on another thread comes
// in between.
bool Logger::IsEnabledFor(LogLevel level) const {
    return Destination::Instance().Enabled(ToSpdLevel(level));
}

}  // namespace Corvanta::PXSDKLog
