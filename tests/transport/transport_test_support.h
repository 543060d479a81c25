#pragma once

// Helpers of the transport tests: a logger that keeps its lines, a product-side client that
// speaks the frame over a real loopback socket, a request handler that records what reaches
// it, and a harness that serves one accepted connection the way the request-handler threads do.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "foundation/ilogger.h"
#include "foundation/text_utils.h"
#include "transport/request_handler_interface.h"
#include "transport/tcp_server_connection.h"

namespace PxIpcTest::Transport {

using Corvanta::PXSDKLog::LogLevel;

struct LogLine {
    LogLevel level;
    std::string text;
};

// Keeps every line; reports the levels it was given as enabled.
class RecordingLogger : public Corvanta::PXSDKLog::ILogger {
public:
    explicit RecordingLogger(std::set<LogLevel> enabled = {LogLevel::Error, LogLevel::Warn, LogLevel::Info,
                                                           LogLevel::Debug, LogLevel::Trace})
        : enabled_(std::move(enabled)) {}

    void LogFatal(const wchar_t* text) override { Log(text, LogLevel::Error); }
    void LogError(const wchar_t* text) override { Log(text, LogLevel::Error); }
    void LogWarn(const wchar_t* text) override { Log(text, LogLevel::Warn); }
    void LogInfo(const wchar_t* text) override { Log(text, LogLevel::Info); }
    void LogDebug(const wchar_t* text) override { Log(text, LogLevel::Debug); }
    void LogTrace(const wchar_t* text) override { Log(text, LogLevel::Trace); }
    void LogDebugDev(const wchar_t* text) override { Log(text, LogLevel::Debug); }
    void LogTest(const wchar_t* text) override { Log(text, LogLevel::Info); }
    void LogPerf(const wchar_t* text) override { Log(text, LogLevel::Info); }
    void Log(const wchar_t* text, LogLevel level) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, Corvanta::StdUtil::WideToUtf8(text)});
        changed_.notify_all();
    }
    bool IsEnabledFor(LogLevel level) const override { return enabled_.count(level) != 0; }

    std::vector<LogLine> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines whose text contains `part`.
    std::vector<LogLine> Matching(const std::string& part) const {
        std::vector<LogLine> found;
        for (const auto& line : Lines()) {
            if (line.text.find(part) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    bool Contains(const std::string& part) const { return !Matching(part).empty(); }
    bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const LogLine& line) { return line.text.find(part) != std::string::npos; });
        });
    }

private:
    std::set<LogLevel> enabled_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogLine> lines_;
};

// The 56 header bytes written field by field, independently of MessageHeader.
inline std::vector<char> EncodeHeader(uint64_t headerSize, uint64_t messageSize, uint32_t flag) {
    std::vector<char> bytes(56, 0);
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>((headerSize >> (8 * i)) & 0xff);
        bytes[8 + i] = static_cast<char>((messageSize >> (8 * i)) & 0xff);
    }
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<char>((flag >> (8 * i)) & 0xff);
    }
    std::memcpy(bytes.data() + 20, "1.0", 3);
    return bytes;
}

inline std::vector<char> EncodeFrame(uint32_t flag, const std::string& body) {
    std::vector<char> frame = EncodeHeader(56, body.size(), flag);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

inline uint64_t ReadLe(const std::vector<char>& bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

struct ReceivedFrame {
    std::vector<char> header;  // the 56 raw bytes
    uint32_t flag = 0;
    uint64_t messageSize = 0;
    std::string body;
};

// A product's end of a loopback connection, with time limits on every read.
class FrameClient {
public:
    explicit FrameClient(uint16_t port) : socket_(context_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }

    void SendRaw(const std::vector<char>& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    void Send(uint32_t flag, const std::string& body = {}) { SendRaw(EncodeFrame(flag, body)); }

    // Exactly `size` bytes, or nullopt when the limit passed or the peer closed first.
    std::optional<std::vector<char>> ReadExact(size_t size, std::chrono::milliseconds limit) {
        std::vector<char> data(size);
        size_t have = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (have < size) {
            if (!WaitReadable(deadline)) {
                return std::nullopt;
            }
            boost::system::error_code error;
            const size_t got = socket_.read_some(boost::asio::buffer(data.data() + have, size - have), error);
            if (error) {
                return std::nullopt;
            }
            have += got;
        }
        return data;
    }

    std::optional<ReceivedFrame> ReadFrame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto header = ReadExact(56, limit);
        if (!header) {
            return std::nullopt;
        }
        ReceivedFrame frame;
        frame.header = *header;
        frame.messageSize = ReadLe(*header, 8, 8);
        frame.flag = static_cast<uint32_t>(ReadLe(*header, 16, 4));
        auto body = ReadExact(frame.messageSize, limit);
        if (!body) {
            return std::nullopt;
        }
        frame.body.assign(body->begin(), body->end());
        return frame;
    }

    // True when the server closed the connection (end of file or reset) within the limit, with
    // no byte arriving before.
    bool WaitForClose(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (!WaitReadable(deadline)) {
            return false;
        }
        char byte = 0;
        boost::system::error_code error;
        socket_.read_some(boost::asio::buffer(&byte, 1), error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }

    // True when nothing at all arrives within the limit.
    bool StaysSilent(std::chrono::milliseconds limit) {
        return !WaitReadable(std::chrono::steady_clock::now() + limit);
    }

    void Close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    boost::asio::ip::tcp::socket& Socket() { return socket_; }

private:
    bool WaitReadable(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd entry{socket_.native_handle(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                return true;
            }
        }
    }

    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
};

struct HandledRequest {
    std::string body;
    bool replyWanted;
};

// Answers "reply:" and the request, or what `replyFor` makes of it, and gives every request the
// key "key-<n>". `gate`, when set, holds each request until Release.
class TestRequestHandler : public Corvanta::Ipc::IRequestHandler {
public:
    bool HandleRequest(const std::vector<char>& request, bool replyWanted, std::vector<char>& reply,
                       std::string& requestKey) override {
        std::string body(request.begin(), request.end());
        {
            std::unique_lock<std::mutex> lock(mutex_);
            handled_.push_back({body, replyWanted});
            requestKey = "key-" + std::to_string(handled_.size());
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holdRequests_; });
        }
        if (throwText) {
            throw std::runtime_error(*throwText);
        }
        const std::string answer = replyFor ? replyFor(body) : "reply:" + body;
        reply.assign(answer.begin(), answer.end());
        return true;
    }

    bool RequestFinished(std::string requestKey) override {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back(std::move(requestKey));
        changed_.notify_all();
        return true;
    }

    void HoldRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdRequests_ = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdRequests_ = false;
        changed_.notify_all();
    }

    std::vector<HandledRequest> Handled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }
    std::vector<std::string> Finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    bool WaitForHandled(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return handled_.size() >= count; });
    }
    bool WaitForFinished(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return finished_.size() >= count; });
    }

    std::function<std::string(const std::string&)> replyFor;
    std::optional<std::string> throwText;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdRequests_ = false;
    std::vector<HandledRequest> handled_;
    std::vector<std::string> finished_;
};

// One connection accepted on a loopback port of its own and served by a thread of the harness
// that runs the connection's I/O context, as a server's request-handler threads do.
class ConnectionHarness {
    // First, so that it outlives the connection whose socket lives on it.
    boost::asio::io_context context_;

public:
    ConnectionHarness(bool eventServer, std::shared_ptr<Corvanta::Ipc::IRequestHandler> handler,
                      std::shared_ptr<Corvanta::PXSDKLog::ILogger> logger, int64_t idleTimeMs = 10000)
        : work_(context_.get_executor()), acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        const uint16_t port = acceptor_.local_endpoint().port();
        connection = std::make_shared<Corvanta::Ipc::TcpServerConnection>(
            context_, "TestServer", port, eventServer, std::move(handler), idleTimeMs, std::move(logger));
        client = std::make_unique<FrameClient>(port);
        acceptor_.accept(connection->Socket());
        connection->Start([this](const std::shared_ptr<Corvanta::Ipc::TcpServerConnection>&) {
            std::lock_guard<std::mutex> lock(mutex_);
            droppedAt_ = std::chrono::steady_clock::now();
            done_.notify_all();
        });
        runner_ = std::thread([this] { context_.run(); });
    }

    ~ConnectionHarness() {
        // The runner returns once the connection has ended on its strand.
        connection->Stop();
        work_.reset();
        runner_.join();
    }

    // Waits until the connection has ended; its time of that.
    std::optional<std::chrono::steady_clock::time_point> WaitUntilDropped(
        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, limit, [&] { return droppedAt_.has_value(); })) {
            return std::nullopt;
        }
        return droppedAt_;
    }

    std::shared_ptr<Corvanta::Ipc::TcpServerConnection> connection;
    std::unique_ptr<FrameClient> client;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread runner_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<std::chrono::steady_clock::time_point> droppedAt_;
};

}  // namespace PxIpcTest::Transport
