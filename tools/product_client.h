#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <json/value.h>

#include "registry/ipc_server_info_shared_memory.h"
#include "request_signer.h"

// What a product does to talk to the server: find it in the registry, connect over loopback,
// send envelopes (signed where the server demands it) in frames, and poll for events. The
// example client and the end-to-end tests share this code.
namespace PxIpcClient {

using ServerRecord = Corvanta::Ipc::IpcServerInfoSharedMemory::IpcServerInfo;

// Seconds since 1970 by the system clock, the request timestamp.
int64_t NowSeconds();

// The request envelope text: "Authorization" with the timestamp and, for the signed request
// names when a signer is given, the signature of the payload as the server re-serialises it;
// "Payload" with "MessageId", "SessionId" and, unless null, "Body".
std::string BuildRequest(const std::string& messageId, const std::string& sessionId, const Json::Value& body,
                         int64_t timestamp, const RequestSigner* signer);

// The records of the registry of running servers as they are (no sweep of dead processes).
std::vector<ServerRecord> ReadRegistry();

// The record of a server of that name whose process may still run it (checked as the
// server's sweep checks, executable included); the most recently active one when there are
// several.
std::optional<ServerRecord> FindServer(const std::string& serverName);

struct Frame {
    uint32_t flag = 0;
    std::string message;
};

// Largest reply or event a Receive takes. The server bounds the messages it accepts, not what
// it sends; this bound only keeps a corrupt size field from making the client allocate without
// limit, far above any message of the protocol.
inline constexpr uint64_t kMaxReplySize = 16 * 1024 * 1024;

// One loopback connection speaking the framed protocol, with blocking calls bounded by a
// receive timeout.
class FrameConnection {
public:
    FrameConnection();
    ~FrameConnection();
    FrameConnection(const FrameConnection&) = delete;
    FrameConnection& operator=(const FrameConnection&) = delete;

    bool Connect(uint16_t port, std::string& error);
    void Close();
    // A Receive whose frame has not arrived whole within this fails; 0 waits without limit.
    void SetReceiveTimeout(int milliseconds);

    bool Send(const std::string& message, uint32_t flag, std::string& error);
    bool Receive(Frame& frame, std::string& error);

    // A request that wants its reply (flag 1), and the reply.
    bool RoundTrip(const std::string& message, Frame& reply, std::string& error);
    // An event poll (flag 3); the reply's flag is 4 when no event came within the server's wait.
    bool PollEvent(Frame& reply, std::string& error);

private:
    bool ReadWithin(void* data, size_t size, std::chrono::steady_clock::time_point deadline, std::string& error);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    int receiveTimeoutMs_ = 0;
};

// A product session: the request envelopes of one product with its session id.
struct ProductIdentity {
    std::string productName = "PxIpcClient";
    std::string executableFile;  // empty: this process's executable
    std::string pluginVersion = "1.0.0.0";
    int64_t pid = 0;  // 0: this process's id
};

// The body of a Handshake for that identity.
Json::Value HandshakeBody(const ProductIdentity& identity);

}  // namespace PxIpcClient
