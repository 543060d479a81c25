// The frame reader of a connection: the bytes are what a peer sends (headers, sizes, flags,
// messages, in any number of frames) over a real stream socket pair, read by an event
// server's connection on its own I/O context until it disconnects. Every poll
// finds an event already queued, so that no input waits out the ten-second poll.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fuzz_support.h"
#include "transport/ipc_event.h"
#include "transport/message_header.h"
#include "transport/tcp_server_connection.h"

namespace {

using Corvanta::Ipc::IpcEvent;
using Corvanta::Ipc::TcpServerConnection;

// The peer's side, with plain calls: the fuzzer's timer interrupts them now and then.
void SendAllAndClose(int peer, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(peer, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    ::shutdown(peer, SHUT_WR);
}

void ReceiveUntilClosed(int peer) {
    char replies[4096];
    for (;;) {
        const ssize_t got = ::recv(peer, replies, sizeof replies, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) std::abort();
    const int peer = sockets[1];

    const auto log = std::make_shared<PxIpcFuzz::DiscardingLogger>();
    boost::asio::io_context context;
    const auto connection =
        std::make_shared<TcpServerConnection>(context, "FuzzServer", 50124, true, nullptr, 10000, log);
    connection->Socket().assign(boost::asio::ip::tcp::v4(), sockets[0]);

    // A frame is at least a header long, so this many polls at most.
    const auto event = std::make_shared<IpcEvent>(IpcEvent{{'{', '}'}});
    for (size_t i = 0; i <= size / Corvanta::Ipc::kMessageHeaderSize; ++i) connection->PostEvent(event);

    std::thread sender(SendAllAndClose, peer, data, size);
    std::thread receiver(ReceiveUntilClosed, peer);
    // The context runs until the connection has ended: the peer's end of input, a refused
    // frame or a limit.
    connection->Start([](const std::shared_ptr<TcpServerConnection>&) {});
    context.run();
    sender.join();
    connection->Stop();
    receiver.join();
    ::close(peer);
    return 0;
}
