// Load driver for the loopback transport: round-trip time of one request frame (56-byte
// header, 200-byte body) through a request server with a trivial request handler, and requests
// per second with 1, 8 and 64 connections. Each figure is printed beside the same exchange over
// a raw loopback socket pair (a plain echo of the same 256 bytes), measured in the same run, and
// the comparisons follow as ratio lines.
//
//   pxipc-bench-transport [seconds per measurement, default 2] [handler threads, default 2]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "bench_environment.h"
#include "raw_echo_server.h"
#include "transport/request_handler_interface.h"
#include "transport/tcp_server_imp.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kBodySize = 200;
constexpr size_t kFrameSize = 56 + kBodySize;

class TrivialHandler : public Corvanta::Ipc::IRequestHandler {
public:
    bool HandleRequest(const std::vector<char>&, bool, std::vector<char>& reply, std::string&) override {
        reply.assign(kBodySize, 'r');
        return true;
    }
    bool RequestFinished(std::string) override { return true; }
};

std::vector<char> RequestFrame() {
    std::vector<char> frame(kFrameSize, 'q');
    const uint64_t headerSize = 56;
    const uint64_t messageSize = kBodySize;
    const uint32_t flag = 1;
    std::memcpy(frame.data(), &headerSize, 8);
    std::memcpy(frame.data() + 8, &messageSize, 8);
    std::memcpy(frame.data() + 16, &flag, 4);
    std::memset(frame.data() + 20, 0, 36);
    std::memcpy(frame.data() + 20, "1.0", 3);
    return frame;
}

struct Result {
    uint64_t requests = 0;
    double seconds = 0;
    std::vector<double> latenciesUs;
};

// `connections` clients, each in a closed loop of send-frame, read-reply for `duration`.
Result Drive(uint16_t port, int connections, std::chrono::duration<double> duration) {
    boost::asio::io_context context;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < connections; ++i) {
        auto socket = std::make_unique<tcp::socket>(context);
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), port});
        socket->set_option(tcp::no_delay(true));
        sockets.push_back(std::move(socket));
    }
    const std::vector<char> request = RequestFrame();
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::vector<Result> perClient(connections);
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            std::vector<char> reply(kFrameSize);
            while (!go) {
                std::this_thread::yield();
            }
            while (!done) {
                const auto start = Clock::now();
                boost::asio::write(*sockets[i], boost::asio::buffer(request));
                boost::asio::read(*sockets[i], boost::asio::buffer(reply));
                perClient[i].latenciesUs.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                ++perClient[i].requests;
            }
        });
    }
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(duration);
    done = true;
    for (auto& client : clients) {
        client.join();
    }
    Result total;
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& result : perClient) {
        total.requests += result.requests;
        total.latenciesUs.insert(total.latenciesUs.end(), result.latenciesUs.begin(), result.latenciesUs.end());
    }
    std::sort(total.latenciesUs.begin(), total.latenciesUs.end());
    return total;
}

double Percentile(const Result& result, double fraction) {
    if (result.latenciesUs.empty()) {
        return 0;
    }
    const size_t index = std::min(result.latenciesUs.size() - 1,
                                  static_cast<size_t>(fraction * static_cast<double>(result.latenciesUs.size())));
    return result.latenciesUs[index];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int handlerThreads = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::chrono::duration<double> duration(seconds > 0 ? seconds : 2.0);

    const auto folders = PxIpcBench::UsePrivateFolders("pxipc-bench");
    if (!folders) {
        return 1;
    }
    const std::string& root = *folders;

    int status = 0;
    {
        Corvanta::Ipc::TcpServerImp server("PXSDKIpcServers-v2", false, nullptr);
        if (!server.Start("BenchRequests", "pxipc-bench-transport", std::make_shared<TrivialHandler>(), handlerThreads,
                          0)) {
            std::fprintf(stderr, "server did not start\n");
            return 1;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!server.IsListening() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!server.IsListening()) {
            std::fprintf(stderr, "server did not listen\n");
            return 1;
        }
        PxIpcBench::RawEchoServer raw(kFrameSize);

        std::printf(
            "frame: 56-byte header + %zu-byte body each way; %d request-handler threads; %.1f s per "
            "measurement\n\n",
            kBodySize, handlerThreads, duration.count());
        std::printf("%-28s %28s %28s\n", "", "transport", "raw loopback");

        const Result transportOne = Drive(static_cast<uint16_t>(server.Port()), 1, duration);
        const Result rawOne = Drive(raw.Port(), 1, duration);
        std::printf("%-28s %13.1f us (p99 %6.1f) %13.1f us (p99 %6.1f)\n", "round trip, median",
                    Percentile(transportOne, 0.5), Percentile(transportOne, 0.99), Percentile(rawOne, 0.5),
                    Percentile(rawOne, 0.99));

        // Requests per second of the transport over those of the raw echo, per connection count.
        std::vector<std::pair<int, double>> rateRatios;
        double rateAt64 = 0;
        for (int connections : {1, 8, 64}) {
            const Result transport = Drive(static_cast<uint16_t>(server.Port()), connections, duration);
            const Result echo = Drive(raw.Port(), connections, duration);
            const std::string label = "requests/s, " + std::to_string(connections) + " connection(s)";
            const double rate = transport.requests / transport.seconds;
            std::printf("%-28s %28.0f %28.0f\n", label.c_str(), rate, echo.requests / echo.seconds);
            rateRatios.emplace_back(connections, rate / (echo.requests / echo.seconds));
            rateAt64 = rate;
            if (transport.requests == 0) {
                status = 1;
            }
        }

        std::printf("\n");
        std::printf("ratio: round trip p50, transport / raw loopback      %6.2f   (goal <= 2)\n",
                    Percentile(transportOne, 0.5) / Percentile(rawOne, 0.5));
        for (const auto& [connections, ratio] : rateRatios) {
            std::printf("ratio: requests/s, %2d connection(s), transport / raw %6.3f\n", connections, ratio);
        }
        std::printf("ratio: requests/s at 64 connections / 10,000        %6.2f   (goal >= 1)\n", rateAt64 / 10000);
        server.Stop();
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
}
