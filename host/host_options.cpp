#include "host_options.h"

#include <charconv>
#include <climits>
#include <string_view>

namespace PxIpcHost {

const char* const kUsage =
    "Usage: pxipc-host [options]\n"
    "  --server-name NAME        request server name (default PxSSOServer)\n"
    "  --event-server-name NAME  event server name (default PxSSOEventServer)\n"
    "  --process-name NAME       process name written to the registry (default pxipc-host)\n"
    "  --threads N               request-handler threads, 0 to 64 (default 0: the server's default of 2)\n"
    "  --identity FILE           identity state to load into the identity core (JSON)\n"
    "  --idle-exit SECONDS       quit after being idle this long (default 0: never)\n"
    "  --ready-timeout SECONDS   give up when the servers do not listen in time (default 30)\n"
    "  --help                    this text\n"
    "Stops on SIGINT or SIGTERM.\n";

namespace {

template <typename Number>
bool ParseNumber(std::string_view text, Number minimum, Number maximum, Number& out) {
    Number value{};
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

std::optional<HostOptions> ParseHostOptions(int argc, char** argv, std::string& error) {
    HostOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = "missing value after " + std::string(name);
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        bool ok = true;
        if (name == "--server-name") {
            options.serverName = value;
        } else if (name == "--event-server-name") {
            options.eventServerName = value;
        } else if (name == "--process-name") {
            options.processName = value;
        } else if (name == "--identity") {
            options.identityFile = value;
        } else if (name == "--threads") {
            ok = ParseNumber(value, 0, kMaxThreads, options.threads);
        } else if (name == "--idle-exit") {
            ok = ParseNumber(value, 0u, UINT_MAX, options.idleExitSeconds);
        } else if (name == "--ready-timeout") {
            ok = ParseNumber(value, 1u, UINT_MAX, options.readyTimeoutSeconds);
        } else {
            error = "unknown option " + std::string(name);
            return std::nullopt;
        }
        if (!ok) {
            error = "bad value for " + std::string(name) + ": " + std::string(value);
            return std::nullopt;
        }
    }
    // Both servers would write records of one name, and products could not tell them apart.
    if (options.serverName == options.eventServerName) {
        error = "--server-name and --event-server-name must differ (both are " + options.serverName + ")";
        return std::nullopt;
    }
    return options;
}

}  // namespace PxIpcHost
