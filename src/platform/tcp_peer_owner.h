#pragma once

// Who is at the other end of a loopback TCP connection. Windows tells it by the owning process
// of the peer's row in the TCP table; Linux keeps the owner's uid with every socket and shows
// it through NETLINK_SOCK_DIAG (inet_diag) and /proc/net/tcp.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Corvanta::Platform {

// What a look-up of the owner of a TCP socket found.
struct TcpOwnerLookup {
    enum class State {
        Owned,    // a process holds the socket; `uid` is its owner
        Gone,     // no process holds it any more: closed, reset, or only a time-wait entry left
        Unknown,  // the source could not be asked, or gave no answer in time
    };
    State state = State::Unknown;
    uint32_t uid = 0;
    bool IsOwned() const { return state == State::Owned; }
};

// The owner of the other end of `socket`, a connected IPv4 TCP socket of this process whose
// peer is on this machine: the peer socket is the one whose local end is this socket's remote
// end and whose remote end is this socket's local end. Looked up with NETLINK_SOCK_DIAG; only
// where that cannot be asked, in /proc/net/tcp, read for at most a fraction of a second.
TcpOwnerLookup TcpPeerOwner(int socket);

// The owner of the TCP socket with that local and remote end, by each source alone.
TcpOwnerLookup TcpSocketOwnerBySockDiag(const sockaddr_in& local, const sockaddr_in& remote);
// `table` is text in the form of /proc/net/tcp.
std::optional<uint32_t> TcpSocketOwnerInTable(const std::string& table, const sockaddr_in& local,
                                              const sockaddr_in& remote);

// Whether a peer owned by `uid` may use this process's servers: it runs as this process's
// effective user, or as root (the rule ssh-agent applies to its peers).
bool IsOwnUserOrRoot(uint32_t uid);

}  // namespace Corvanta::Platform
