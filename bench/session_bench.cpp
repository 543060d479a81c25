// End-to-end load driver for the request service: an SSOServer with a UI thread of its own, as
// the example host runs it, driven over loopback by products that hand-shake and then ask
// PingSSOServer in their session. Prints the Handshake round trip (it runs on the UI thread)
// beside the in-session PingSSOServer round trip (answered on a handler thread), and the
// in-session request rate at 8 connections beside a raw loopback echo of frames of the same
// size, measured in the same run, then ratio lines.
//
//   pxipc-bench-session [seconds per measurement, default 2]
//
// The server's log goes to a file of the bench's own folder at the level PXSDK_LOG_LEVEL names
// (default info), as a host's would.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <json/value.h>

#include "PxIPCServer/sso_server.h"
#include "bench_environment.h"
#include "raw_echo_server.h"
#include "foundation/json_text.h"
#include "transport/message_header.h"
#include "product_client.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace Corvanta::PellixServices;

constexpr const char* kServerName = "BenchSessionRequests";
constexpr const char* kEventServerName = "BenchSessionEvents";

// The host's UI thread: delivers the server's work items as the example host does.
class UiThread {
public:
    explicit UiThread(HostUiDispatcher& dispatcher) {
        dispatcher.window = &window_;
        thread_ = std::thread([this, &dispatcher] {
            window_.RunMessageLoop([&dispatcher](const HostMessage& message) {
                if (message.message != HostUiWorkMessage) return;
                std::deque<HostUiWorkItem> items;
                {
                    std::lock_guard<std::mutex> guard(dispatcher.lock);
                    items.swap(dispatcher.queue);
                }
                for (HostUiWorkItem& item : items) {
                    item.target->messageCode = static_cast<std::int32_t>(item.code);
                    item.target->HandleMainThreadMessage(item.text, item.flag);
                }
            });
        });
    }
    ~UiThread() { Stop(); }
    void Stop() {
        window_.PostQuit();
        if (thread_.joinable()) thread_.join();
    }

private:
    HostWindow window_;
    std::thread thread_;
};

struct Result {
    uint64_t requests = 0;
    uint64_t failures = 0;
    double seconds = 0;
    std::vector<double> latenciesUs;

    double Rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
    double Percentile(double fraction) const {
        if (latenciesUs.empty()) return 0;
        const size_t index =
            std::min(latenciesUs.size() - 1, static_cast<size_t>(fraction * static_cast<double>(latenciesUs.size())));
        return latenciesUs[index];
    }
};

// Runs `exchange(i)` in a closed loop on `clients` threads for `duration`; exchange answers
// whether the round trip succeeded.
template <typename Exchange>
Result Drive(int clients, std::chrono::duration<double> duration, Exchange exchange) {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::vector<Result> perClient(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            while (!done) {
                const auto start = Clock::now();
                const bool ok = exchange(i);
                perClient[i].latenciesUs.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                ++(ok ? perClient[i].requests : perClient[i].failures);
            }
        });
    }
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(duration);
    done = true;
    for (auto& thread : threads) thread.join();
    Result total;
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& result : perClient) {
        total.requests += result.requests;
        total.failures += result.failures;
        total.latenciesUs.insert(total.latenciesUs.end(), result.latenciesUs.begin(), result.latenciesUs.end());
    }
    std::sort(total.latenciesUs.begin(), total.latenciesUs.end());
    return total;
}

// A product's connection: each frame goes out in one write with Nagle's algorithm off, so that
// no round trip waits for a delayed acknowledgement.
class FrameSocket {
public:
    explicit FrameSocket(uint16_t port) : socket_(context_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(tcp::no_delay(true));
    }

    // Sends a request that wants its reply and reads the reply's message; false on failure.
    bool RoundTrip(const std::string& message, std::string& reply) {
        Corvanta::Ipc::MessageHeader header = Corvanta::Ipc::MakeMessageHeader();
        header.messageSize = message.size();
        header.flag = Corvanta::Ipc::kFlagReplyWanted;
        boost::system::error_code ec;
        const std::vector<boost::asio::const_buffer> frame{boost::asio::buffer(&header, sizeof header),
                                                           boost::asio::buffer(message)};
        boost::asio::write(socket_, frame, ec);
        if (!ec) boost::asio::read(socket_, boost::asio::buffer(&header, sizeof header), ec);
        if (ec || header.messageSize > PxIpcClient::kMaxReplySize) return false;
        reply.resize(header.messageSize);
        boost::asio::read(socket_, boost::asio::buffer(reply), ec);
        return !ec;
    }

private:
    boost::asio::io_context context_;
    tcp::socket socket_;
};

// One product: a connection, the signer for the requests that need one, and its session.
class Product {
public:
    Product(uint16_t port, const PxIpcClient::RequestSigner& signer) : signer_(signer), socket_(port) {}

    // A signed Handshake text, valid for the timestamp window from now.
    std::string HandshakeText() const {
        return PxIpcClient::BuildRequest("Handshake", "", PxIpcClient::HandshakeBody(PxIpcClient::ProductIdentity{}),
                                         PxIpcClient::NowSeconds(), &signer_);
    }

    // Sends one request text and reads the reply's envelope; null when it failed.
    Json::Value Ask(const std::string& text) {
        std::string reply;
        Json::Value envelope;
        if (socket_.RoundTrip(text, reply)) ParseJson(reply, envelope);
        return envelope;
    }

    bool Handshake() {
        const Json::Value answer = Ask(HandshakeText());
        sessionId_ = answer["Body"]["SessionId"].asString();
        if (!answer["Result"].asBool() || sessionId_.empty()) return false;
        pingText_ = PxIpcClient::BuildRequest("PingSSOServer", sessionId_, Json::Value(Json::objectValue),
                                              PxIpcClient::NowSeconds(), nullptr);
        return true;
    }

    bool Ping() { return Ask(pingText_)["Result"].asBool(); }
    const std::string& PingText() const { return pingText_; }

private:
    const PxIpcClient::RequestSigner& signer_;
    FrameSocket socket_;
    std::string sessionId_;
    std::string pingText_;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::chrono::duration<double> duration(seconds > 0 ? seconds : 2.0);

    const auto folders = PxIpcBench::UsePrivateFolders("pxipc-bench-session");
    if (!folders) return 1;
    const std::string& root = *folders;
    setenv("PXSDK_LOG_FILE", (root + "/server.log").c_str(), 1);

    std::string error;
    const auto signer = PxIpcClient::RequestSigner::FromPemFile(PxIpcClient::RequestSigner::DefaultKeyPath(), error);
    if (!signer) {
        std::fprintf(stderr, "signing key: %s\n", error.c_str());
        return 1;
    }

    int status = 0;
    {
        auto dispatcher = std::make_shared<HostUiDispatcher>();
        UiThread ui(*dispatcher);
        SSOServer server(kServerName, kEventServerName, "pxipc-bench-session");
        server.hostUiDispatcher = dispatcher;
        if (!server.Start(0)) {
            std::fprintf(stderr, "server did not start\n");
            return 1;
        }
        std::optional<PxIpcClient::ServerRecord> record;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!(record = PxIpcClient::FindServer(kServerName)) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!record) {
            std::fprintf(stderr, "server not in the registry\n");
            return 1;
        }
        const auto port = static_cast<uint16_t>(record->port);

        // Handshakes in a row on one connection; the text is signed once, outside the timing.
        Product handshaker(port, *signer);
        const std::string handshakeText = handshaker.HandshakeText();
        const Result handshakes =
            Drive(1, duration, [&](int) { return handshaker.Ask(handshakeText)["Result"].asBool(); });

        std::vector<std::unique_ptr<Product>> products;
        for (int i = 0; i < 8; ++i) {
            products.push_back(std::make_unique<Product>(port, *signer));
            if (!products.back()->Handshake()) {
                std::fprintf(stderr, "handshake %d failed\n", i);
                status = 1;
            }
        }
        const Result pingOne = Drive(1, duration, [&](int) { return products[0]->Ping(); });
        const Result pingEight = Drive(8, duration, [&](int i) { return products[i]->Ping(); });

        // The raw echo carries frames of the ping's size: header and request text.
        const size_t frameSize = 56 + products[0]->PingText().size();
        PxIpcBench::RawEchoServer raw(frameSize);
        boost::asio::io_context context;
        std::vector<std::unique_ptr<tcp::socket>> sockets;
        for (int i = 0; i < 8; ++i) {
            sockets.push_back(std::make_unique<tcp::socket>(context));
            sockets.back()->connect({boost::asio::ip::make_address("127.0.0.1"), raw.Port()});
            sockets.back()->set_option(tcp::no_delay(true));
        }
        std::vector<std::vector<char>> blocks(8, std::vector<char>(frameSize, 'q'));
        const Result rawEight = Drive(8, duration, [&](int i) {
            boost::system::error_code ec;
            boost::asio::write(*sockets[i], boost::asio::buffer(blocks[i]), ec);
            if (!ec) boost::asio::read(*sockets[i], boost::asio::buffer(blocks[i]), ec);
            return !ec;
        });

        std::printf("request service in a session, %.1f s per measurement; ping frame %zu bytes\n\n", duration.count(),
                    frameSize);
        std::printf("%-44s %12.1f us (p99 %9.1f, %llu answered, %llu failed)\n", "Handshake round trip, median",
                    handshakes.Percentile(0.5), handshakes.Percentile(0.99),
                    static_cast<unsigned long long>(handshakes.requests),
                    static_cast<unsigned long long>(handshakes.failures));
        std::printf("%-44s %12.1f us (p99 %9.1f)\n", "in-session PingSSOServer round trip, median",
                    pingOne.Percentile(0.5), pingOne.Percentile(0.99));
        std::printf("%-44s %12.0f\n", "in-session PingSSOServer requests/s, 1 conn", pingOne.Rate());
        std::printf("%-44s %12.0f\n", "in-session PingSSOServer requests/s, 8 conn", pingEight.Rate());
        std::printf("%-44s %12.0f\n", "raw loopback echo requests/s, 8 conn", rawEight.Rate());
        std::printf("\n");
        std::printf("ratio: Handshake / in-session PingSSOServer round trip   %9.2f   (goal <= 20)\n",
                    handshakes.Percentile(0.5) / pingOne.Percentile(0.5));
        std::printf("ratio: in-session PingSSOServer requests/s / raw, 8 conn  %9.3f\n",
                    pingEight.Rate() / rawEight.Rate());
        if (handshakes.requests == 0 || pingEight.requests == 0 || pingEight.failures != 0) status = 1;
        ui.Stop();
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
}
