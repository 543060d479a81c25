#pragma once

// A product's end of a loopback connection, for tests: frames out and in, with time limits,
// and the port lookup in the registry of running servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/ipc_server_info_shared_memory.h"
#include "transport/message_header.h"

namespace PxIpcTest {

// The port under which the registry lists a server of this process, once it is there.
inline std::optional<uint32_t> FindServerPort(const std::string& serverName) {
    Corvanta::Ipc::IpcServerInfoSharedMemory registry(Corvanta::Ipc::IpcServerInfoSharedMemory::kRegistryName, nullptr);
    for (const auto& info : registry.ReadServerInfos()) {
        if (info.ServerName() == serverName && info.processId == static_cast<uint64_t>(getpid())) {
            return info.port;
        }
    }
    return std::nullopt;
}

inline std::optional<uint32_t> WaitForServerPort(const std::string& serverName,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto port = FindServerPort(serverName)) return port;
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Frame {
    uint32_t flag = 0;
    std::string message;
};

class FrameClient {
public:
    FrameClient() = default;
    ~FrameClient() { Close(); }
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    bool Connect(uint32_t port) {
        Close();
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool Send(const std::string& message, uint32_t flag = Corvanta::Ipc::kFlagReplyWanted) {
        Corvanta::Ipc::MessageHeader header = Corvanta::Ipc::MakeMessageHeader();
        header.messageSize = message.size();
        header.flag = flag;
        return SendAll(&header, sizeof header) && SendAll(message.data(), message.size());
    }

    // The next frame, or nothing when none arrives within the limit or the peer closes.
    std::optional<Frame> Receive(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        Corvanta::Ipc::MessageHeader header{};
        if (!ReceiveAll(&header, sizeof header, end)) return std::nullopt;
        Frame frame;
        frame.flag = header.flag;
        frame.message.resize(header.messageSize);
        if (!ReceiveAll(frame.message.data(), frame.message.size(), end)) return std::nullopt;
        return frame;
    }

    std::optional<Frame> Exchange(const std::string& message,
                                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        if (!Send(message)) return std::nullopt;
        return Receive(limit);
    }

    std::optional<Frame> Poll(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        if (!Send("", Corvanta::Ipc::kFlagReplyWanted | Corvanta::Ipc::kFlagEventPoll)) return std::nullopt;
        return Receive(limit);
    }

    // Whether the peer has closed the connection (end of file) within the limit.
    bool WaitForClose(std::chrono::milliseconds limit) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return false;
        char byte;
        return recv(fd_, &byte, 1, MSG_PEEK) == 0;
    }

private:
    bool SendAll(const void* data, size_t size) {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t sent = send(fd_, bytes, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }

    bool ReceiveAll(void* data, size_t size, std::chrono::steady_clock::time_point end) {
        char* bytes = static_cast<char*>(data);
        while (size > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd entry{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t got = recv(fd_, bytes, size, 0);
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    int fd_ = -1;
};

}  // namespace PxIpcTest
