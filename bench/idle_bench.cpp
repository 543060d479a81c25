// Idle probe: starts the example host (build/host/pxipc-host) in a directory of its own and
// prints the CPU it uses over a window, as a percentage of one core, and how often its threads
// wake, in two states: no product connected, and one quiet product (a request connection that
// sends a HeartBeat every 5 s and an event connection with one poll always pending).
//
//   pxipc-bench-idle [seconds per window, default 30]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "bench_environment.h"
#include "foundation/json_text.h"
#include "product_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct HostPorts {
    uint16_t request = 0;
    uint16_t events = 0;
};

// utime + stime of a process in clock ticks.
std::optional<uint64_t> CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are counted from its closing ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
            return utime + stime;
        }
    }
    return std::nullopt;
}

// Context switches of all threads of a process: about one per wake-up of a sleeping thread.
uint64_t ContextSwitches(pid_t pid) {
    uint64_t total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

struct Usage {
    double cpuPercent = -1;
    double wakeUpsPerSecond = 0;
};

Usage UsageOver(pid_t pid, std::chrono::duration<double> window) {
    const auto startTicks = CpuTicks(pid);
    const uint64_t startSwitches = ContextSwitches(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const auto endTicks = CpuTicks(pid);
    const uint64_t endSwitches = ContextSwitches(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Usage usage;
    if (startTicks && endTicks) {
        usage.cpuPercent =
            100.0 * static_cast<double>(*endTicks - *startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    }
    usage.wakeUpsPerSecond = static_cast<double>(endSwitches - startSwitches) / seconds;
    return usage;
}

// Starts the host with its output in `outputFile` and waits for it to print both ports.
std::optional<HostPorts> StartHost(const std::string& outputFile, pid_t& pid) {
    pid = fork();
    if (pid == 0) {
        const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        const char* argv[] = {PXIPC_HOST_BINARY, "--identity", PXIPC_SOURCE_DIR "/config/demo-identity.json", nullptr};
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    const std::regex listening(R"(pxipc-host: (request|event) server "[^"]*" listening on 127\.0\.0\.1:(\d+))");
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        std::ifstream output(outputFile);
        HostPorts ports;
        for (std::string line; std::getline(output, line);) {
            std::smatch match;
            if (std::regex_search(line, match, listening)) {
                (match[1] == "request" ? ports.request : ports.events) = static_cast<uint16_t>(std::stoi(match[2]));
            }
        }
        if (ports.request != 0 && ports.events != 0) {
            return ports;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// A product that says little: one Handshake, then a HeartBeat every 5 s on its request
// connection, and an event poll always pending on its event connection.
class QuietProduct {
public:
    explicit QuietProduct(const HostPorts& ports) {
        std::string error;
        if (!request_.Connect(ports.request, error) || !events_.Connect(ports.events, error)) {
            std::fprintf(stderr, "connect: %s\n", error.c_str());
            failed_ = true;
            return;
        }
        request_.SetReceiveTimeout(5000);
        // Short, so that the poll thread notices the end; a wait that times out reads nothing.
        events_.SetReceiveTimeout(200);
        signer_ = PxIpcClient::RequestSigner::FromPemFile(PxIpcClient::RequestSigner::DefaultKeyPath(), error);
        if (!signer_) {
            std::fprintf(stderr, "signing key: %s\n", error.c_str());
        }
        PxIpcClient::Frame reply;
        Json::Value answer;
        if (Ask("Handshake", PxIpcClient::HandshakeBody(PxIpcClient::ProductIdentity{}), reply) &&
            Corvanta::PellixServices::ParseJson(reply.message, answer) && answer["Body"].isObject()) {
            sessionId_ = answer["Body"]["SessionId"].asString();
        }
        beats_ = std::thread([this] {
            PxIpcClient::Frame beat;
            while (!done_) {
                Ask("HeartBeat", Json::Value(), beat);
                for (int i = 0; i < 50 && !done_; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
        polls_ = std::thread([this] {
            std::string error;
            PxIpcClient::Frame answer;
            while (!done_) {
                if (!events_.Send({}, 3, error)) {
                    failed_ = true;
                    return;
                }
                // The answer comes with an event or after the server's 10-second wait.
                while (!done_ && !events_.Receive(answer, error)) {
                }
            }
        });
    }
    ~QuietProduct() {
        done_ = true;
        if (beats_.joinable()) beats_.join();
        if (polls_.joinable()) polls_.join();
    }
    bool Failed() const { return failed_; }

private:
    bool Ask(const std::string& name, const Json::Value& body, PxIpcClient::Frame& reply) {
        const std::string text =
            PxIpcClient::BuildRequest(name, sessionId_, body, PxIpcClient::NowSeconds(), signer_.get());
        std::string error;
        if (!request_.RoundTrip(text, reply, error)) {
            failed_ = true;
            return false;
        }
        return true;
    }

    PxIpcClient::FrameConnection request_;
    PxIpcClient::FrameConnection events_;
    std::unique_ptr<PxIpcClient::RequestSigner> signer_;
    std::string sessionId_;
    std::atomic<bool> done_{false};
    std::atomic<bool> failed_{false};
    std::thread beats_;
    std::thread polls_;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const std::chrono::duration<double> window(seconds > 0 ? seconds : 30.0);

    const auto folders = PxIpcBench::UsePrivateFolders("pxipc-idle");
    if (!folders) {
        return 1;
    }
    const std::string& root = *folders;

    int status = 0;
    pid_t host = -1;
    const auto ports = StartHost(root + "/host.txt", host);
    if (!ports) {
        std::fprintf(stderr, "the host did not print its ports (see %s/host.txt)\n", root.c_str());
        status = 1;
    } else {
        // Start-up work settles first.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("CPU of pxipc-host (pid %d) over %.0f s windows, %% of one core; thread wake-ups per second\n",
                    host, window.count());
        const Usage alone = UsageOver(host, window);
        std::printf("%-24s %8.2f %% of one core (goal <= 0.3 %%) %8.1f wake-ups/s\n", "no product connected",
                    alone.cpuPercent, alone.wakeUpsPerSecond);
        std::fflush(stdout);
        {
            QuietProduct product(*ports);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const Usage quiet = UsageOver(host, window);
            std::printf("%-24s %8.2f %% of one core (goal <= 1 %%)   %8.1f wake-ups/s\n", "one quiet product",
                        quiet.cpuPercent, quiet.wakeUpsPerSecond);
            if (product.Failed()) {
                std::printf("the quiet product missed an answer\n");
                status = 1;
            }
        }
    }
    if (host > 0) {
        kill(host, SIGTERM);
        waitpid(host, nullptr, 0);
    }
    std::error_code ignored;
    if (status == 0) {
        std::filesystem::remove_all(root, ignored);
    }
    return status;
}
