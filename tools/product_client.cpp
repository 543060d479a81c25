#include "product_client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "foundation/json_text.h"
#include "sso/message_codec.h"
#include "transport/message_header.h"

namespace PxIpcClient {

namespace asio = boost::asio;
using Corvanta::Ipc::IpcServerInfoSharedMemory;
using Corvanta::Ipc::MessageHeader;

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string BuildRequest(const std::string& messageId, const std::string& sessionId, const Json::Value& body,
                         int64_t timestamp, const RequestSigner* signer) {
    Json::Value payload(Json::objectValue);
    payload["MessageId"] = messageId;
    payload["SessionId"] = sessionId;
    if (!body.isNull()) payload["Body"] = body;

    Json::Value root(Json::objectValue);
    root["Authorization"]["Timestamp"] = Json::Int64(timestamp);
    if (signer != nullptr && Corvanta::PellixServices::IsSignedRequest(messageId)) {
        root["Authorization"]["Signature"] = signer->Sign(Corvanta::PellixServices::JsonToString(payload));
    }
    root["Payload"] = payload;
    return Corvanta::PellixServices::JsonToString(root);
}

std::vector<ServerRecord> ReadRegistry() {
    IpcServerInfoSharedMemory registry(IpcServerInfoSharedMemory::kRegistryName, nullptr);
    return registry.ReadServerInfos();
}

std::optional<ServerRecord> FindServer(const std::string& serverName) {
    std::optional<ServerRecord> found;
    for (const ServerRecord& record : ReadRegistry()) {
        if (record.ServerName() != serverName || record.port == 0) continue;
        if (!record.ProcessMayRun()) continue;
        if (!found || record.lastRequestTime > found->lastRequestTime) found = record;
    }
    return found;
}

FrameConnection::FrameConnection() : socket_(io_) {}
FrameConnection::~FrameConnection() {
    Close();
}

bool FrameConnection::Connect(uint16_t port, std::string& error) {
    Close();
    boost::system::error_code ec;
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
        error = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    // A frame goes out in one write; Nagle's algorithm would hold a frame that the socket
    // takes in parts for the server's delayed acknowledgement of the first.
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    return true;
}

void FrameConnection::Close() {
    boost::system::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

void FrameConnection::SetReceiveTimeout(int milliseconds) {
    receiveTimeoutMs_ = std::max(milliseconds, 0);
}

// Asio's blocking read retries a read that SO_RCVTIMEO ends, so each read here waits for data
// with poll first, within what is left of the receive's deadline.
bool FrameConnection::ReadWithin(void* data, size_t size, std::chrono::steady_clock::time_point deadline,
                                 std::string& error) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        int waitMs = -1;
        if (receiveTimeoutMs_ > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd entry{socket_.native_handle(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            error = std::string("cannot wait for the reply: ") + std::strerror(errno);
            return false;
        }
        if (ready == 0) {
            error = "timed out after " + std::to_string(receiveTimeoutMs_) + " ms";
            return false;
        }
        boost::system::error_code ec;
        const size_t got = socket_.read_some(asio::buffer(bytes, size), ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        bytes += got;
        size -= got;
    }
    return true;
}

bool FrameConnection::Send(const std::string& message, uint32_t flag, std::string& error) {
    MessageHeader header = Corvanta::Ipc::MakeMessageHeader();
    header.messageSize = message.size();
    header.flag = flag;
    boost::system::error_code ec;
    // Header and message in one write: in two, the second waits for the acknowledgement of the
    // first, which the server delays.
    const std::array<asio::const_buffer, 2> frame{asio::buffer(&header, sizeof header), asio::buffer(message)};
    asio::write(socket_, frame, ec);
    if (ec) {
        error = "cannot send: " + ec.message();
        return false;
    }
    return true;
}

bool FrameConnection::Receive(Frame& frame, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(receiveTimeoutMs_);
    MessageHeader header{};
    if (!ReadWithin(&header, sizeof header, deadline, error)) {
        error = "no reply: " + error;
        return false;
    }
    if (header.headerSize != Corvanta::Ipc::kMessageHeaderSize || header.messageSize > kMaxReplySize) {
        error = "malformed reply header";
        return false;
    }
    frame.flag = header.flag;
    frame.message.assign(header.messageSize, '\0');
    if (!ReadWithin(frame.message.data(), frame.message.size(), deadline, error)) {
        error = "reply cut short: " + error;
        return false;
    }
    return true;
}

bool FrameConnection::RoundTrip(const std::string& message, Frame& reply, std::string& error) {
    return Send(message, Corvanta::Ipc::kFlagReplyWanted, error) && Receive(reply, error);
}

bool FrameConnection::PollEvent(Frame& reply, std::string& error) {
    return Send({}, Corvanta::Ipc::kFlagReplyWanted | Corvanta::Ipc::kFlagEventPoll, error) && Receive(reply, error);
}

Json::Value HandshakeBody(const ProductIdentity& identity) {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    Json::Value body(Json::objectValue);
    body["Pid"] = Json::Int64(identity.pid != 0 ? identity.pid : static_cast<int64_t>(::getpid()));
    body["ProductName"] = identity.productName;
    body["ExecutableFile"] = identity.executableFile.empty() ? self : identity.executableFile;
    body["PxSDKPluginVersion"] = identity.pluginVersion;
    body["SupportBothLocalAndAdmin"] = false;
    return body;
}

}  // namespace PxIpcClient
