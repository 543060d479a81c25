#include "platform/tcp_peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <sstream>

#include "platform/file_descriptor.h"

namespace Corvanta::Platform {

namespace {

// The server looks owners up on the thread that accepts its connections, so every look-up is
// bounded. The kernel answers a sock_diag query before the query's send returns; an answer that
// has not come within this is taken as none.
constexpr suseconds_t kSockDiagWaitMicroseconds = 200'000;
// Reading /proc/net/tcp costs a line per socket of the machine; a read that takes longer than
// this is given up (and the peer counts as not found).
constexpr auto kTableReadLimit = std::chrono::milliseconds(200);
constexpr uint8_t kTcpListen = 10;  // TCP_LISTEN of the kernel's state numbers

using Lookup = TcpOwnerLookup;

// Searches a table in the form of /proc/net/tcp, line by line, until `deadline` (if any).
std::optional<uint32_t> OwnerInTable(std::istream& lines, const sockaddr_in& local, const sockaddr_in& remote,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...": addresses
    // as the hexadecimal of the address word as it lies in memory, ports in host order.
    const auto matches = [](const std::string& field, const sockaddr_in& end) {
        const size_t colon = field.find(':');
        if (colon == std::string::npos) return false;
        const unsigned long address = std::strtoul(field.substr(0, colon).c_str(), nullptr, 16);
        const unsigned long port = std::strtoul(field.c_str() + colon + 1, nullptr, 16);
        return address == end.sin_addr.s_addr && port == ntohs(end.sin_port);
    };
    std::string line;
    std::getline(lines, line);  // the heading
    for (size_t read = 0; std::getline(lines, line); ++read) {
        if (deadline && read % 256 == 0 && std::chrono::steady_clock::now() >= *deadline) {
            return std::nullopt;
        }
        std::istringstream fields(line);
        std::string slot, localField, remoteField, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        if (matches(localField, local) && matches(remoteField, remote)) {
            if (inode == "0") {
                return std::nullopt;
            }
            return static_cast<uint32_t>(std::strtoul(uid.c_str(), nullptr, 10));
        }
    }
    return std::nullopt;
}

}  // namespace

Lookup TcpSocketOwnerBySockDiag(const sockaddr_in& local, const sockaddr_in& remote) {
    FileDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.Get() < 0) {
        return {};
    }
    const timeval wait{0, kSockDiagWaitMicroseconds};
    ::setsockopt(netlink.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    // One socket by its exact address pair (no dump), in any state.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    query.request.id.idiag_sport = local.sin_port;
    query.request.id.idiag_dport = remote.sin_port;
    query.request.id.idiag_src[0] = local.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.Get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query)) {
        return {};
    }

    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    do {
        got = ::recv(netlink.Get(), answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return {};
    }
    auto length = static_cast<unsigned int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR && message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            // No such socket: it is closed, or was never there. Any other error refuses the query.
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            return error->error == -ENOENT ? Lookup{Lookup::State::Gone} : Lookup{};
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return {};
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // The kernel looks the pair up as an arriving segment would and may answer with a
        // listener on the port: the socket itself is gone. So is one that only a time-wait
        // entry or an orphaned close left (inode 0), which belongs to no process and reports
        // uid 0, which is not root's.
        if (found->id.idiag_sport != local.sin_port || found->id.idiag_dport != remote.sin_port ||
            found->idiag_state == kTcpListen || found->idiag_inode == 0) {
            return {Lookup::State::Gone};
        }
        return {Lookup::State::Owned, found->idiag_uid};
    }
    return {};
}

std::optional<uint32_t> TcpSocketOwnerInTable(const std::string& table, const sockaddr_in& local,
                                              const sockaddr_in& remote) {
    std::istringstream lines(table);
    return OwnerInTable(lines, local, remote, std::nullopt);
}

Lookup TcpPeerOwner(int socket) {
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t ownLength = sizeof own;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
        return {};
    }
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        // A socket that its peer reset has no peer address any more.
        return {errno == ENOTCONN ? Lookup::State::Gone : Lookup::State::Unknown};
    }
    if (own.sin_family != AF_INET || peer.sin_family != AF_INET) {
        return {};
    }
    if (const Lookup found = TcpSocketOwnerBySockDiag(peer, own); found.state != Lookup::State::Unknown) {
        return found;
    }
    std::ifstream file("/proc/net/tcp");
    if (const auto owner = OwnerInTable(file, peer, own, std::chrono::steady_clock::now() + kTableReadLimit)) {
        return {Lookup::State::Owned, *owner};
    }
    return {};
}

bool IsOwnUserOrRoot(uint32_t uid) {
    return uid == 0 || uid == static_cast<uint32_t>(::geteuid());
}

}  // namespace Corvanta::Platform
