#include "platform/tcp_peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/child_process.h"

namespace {

using namespace Corvanta::Platform;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t PortOf(int socket, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (peer) {
        getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length);
    } else {
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    }
    return ntohs(address.sin_port);
}

// A loopback listener; Accept gives the server's end of the next connection.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in any = Loopback(0);
        bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        listen(fd_, 8);
    }
    ~Listener() { close(fd_); }
    uint16_t Port() const { return PortOf(fd_, false); }
    int Accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
};

int ConnectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

using State = TcpOwnerLookup::State;

bool IsOwnedBy(const TcpOwnerLookup& found, uint32_t uid) {
    return found.state == State::Owned && found.uid == uid;
}

std::string ProcNetTcp() {
    std::ifstream file("/proc/net/tcp");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(TcpPeerOwner, PeerOfThisProcessIsItsOwnUserByEitherSource) {
    Listener listener;
    const int client = ConnectTo(listener.Port());
    ASSERT_GE(client, 0);
    const int server = listener.Accept();
    ASSERT_GE(server, 0);
    const sockaddr_in clientEnd = Loopback(PortOf(client, false));
    const sockaddr_in serverEnd = Loopback(listener.Port());

    EXPECT_TRUE(IsOwnedBy(TcpPeerOwner(server), geteuid()));
    EXPECT_TRUE(IsOwnedBy(TcpSocketOwnerBySockDiag(clientEnd, serverEnd), geteuid()));
    EXPECT_EQ(TcpSocketOwnerInTable(ProcNetTcp(), clientEnd, serverEnd), geteuid());
    // The listener's port is no connection's client end.
    EXPECT_EQ(TcpSocketOwnerBySockDiag(serverEnd, Loopback(1)).state, State::Gone);
    EXPECT_EQ(TcpPeerOwner(-1).state, State::Unknown);
    close(server);
    close(client);
}

// A peer that closed or reset before its connection was looked at is reported gone by the
// kernel itself; nothing is left to look for in the table.
TEST(TcpPeerOwner, PeerThatClosedOrResetIsGone) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        Listener listener;
        const int client = ConnectTo(listener.Port());
        ASSERT_GE(client, 0);
        if (reset) {
            const linger abort{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(client);
        const int server = listener.Accept();
        ASSERT_GE(server, 0);
        EXPECT_EQ(TcpPeerOwner(server).state, State::Gone);
        close(server);
    }
}

TEST(TcpPeerOwner, ClientOfAnotherUserIsFoundAsThatUser) {
    if (!PxIpcTest::IsRoot()) {
        GTEST_SKIP() << "needs root to drop a client to another user";
    }
    Listener listener;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const uint16_t port = listener.Port();
    auto child = PxIpcTest::ChildProcess::Fork([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 125;
        const int fd = ConnectTo(port);
        (void)!write(ready[1], "x", 1);
        pause();
        return fd >= 0 ? 0 : 1;
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    const int server = listener.Accept();
    ASSERT_GE(server, 0);
    const sockaddr_in clientEnd = Loopback(PortOf(server, true));
    EXPECT_TRUE(IsOwnedBy(TcpPeerOwner(server), 65534u));
    EXPECT_TRUE(IsOwnedBy(TcpSocketOwnerBySockDiag(clientEnd, Loopback(port)), 65534u));
    EXPECT_EQ(TcpSocketOwnerInTable(ProcNetTcp(), clientEnd, Loopback(port)), 65534u);
    close(server);
}

TEST(TcpPeerOwner, TableRowsByAddressPair) {
    // 127.0.0.1:40000 -> 127.0.0.1:5000 owned by 1000; the reverse row is the server's (uid 0);
    // 127.0.0.1:40001 is a time-wait row, which has no owner.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 100 0 0 10 "
        "0\n"
        "   1: 0100007F:1388 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0 20 4 30 10 "
        "-1\n"
        "   2: 0100007F:9C40 0100007F:1388 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 20 4 30 10 "
        "-1\n"
        "   3: 0100007F:9C41 0100007F:1388 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
        "   4: truncated\n";
    const struct {
        uint16_t localPort;
        uint16_t remotePort;
        std::optional<uint32_t> owner;
    } cases[] = {
        {40000, 5000, 1000u},        {5000, 40000, 0u},           {40001, 5000, std::nullopt},
        {40002, 5000, std::nullopt}, {40000, 5001, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TcpSocketOwnerInTable(table, Loopback(c.localPort), Loopback(c.remotePort)), c.owner)
            << c.localPort << " -> " << c.remotePort;
    }
}

TEST(TcpPeerOwner, OwnUserAndRootArePermitted) {
    EXPECT_TRUE(IsOwnUserOrRoot(0));
    EXPECT_TRUE(IsOwnUserOrRoot(geteuid()));
    EXPECT_FALSE(IsOwnUserOrRoot(geteuid() == 65534 ? 65533 : 65534));
}

}  // namespace
