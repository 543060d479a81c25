#include "platform/tcp_peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/file_descriptor.h"

namespace Corvanta::Platform {

namespace {

// An answer that does not come within this is taken as none; the kernel answers at once.
constexpr int kSockDiagWaitSeconds = 2;
constexpr uint8_t kTcpListen = 10;  // TCP_LISTEN of the kernel's state numbers

}  // namespace

std::optional<uint32_t> TcpSocketOwnerBySockDiag(const sockaddr_in& local, const sockaddr_in& remote) {
    FileDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.Get() < 0) {
        return std::nullopt;
    }
    const timeval wait{kSockDiagWaitSeconds, 0};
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
        return std::nullopt;
    }

    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    do {
        got = ::recv(netlink.Get(), answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return std::nullopt;
    }
    auto length = static_cast<unsigned int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return std::nullopt;  // NLMSG_ERROR: no such socket, or the query is refused
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // The kernel looks the pair up as an arriving segment would and may answer with a
        // listener on the port. A time-wait entry (inode 0) belongs to no process and reports
        // uid 0, which is not root's.
        if (found->id.idiag_sport != local.sin_port || found->id.idiag_dport != remote.sin_port ||
            found->idiag_state == kTcpListen || found->idiag_inode == 0) {
            return std::nullopt;
        }
        return found->idiag_uid;
    }
    return std::nullopt;
}

std::optional<uint32_t> TcpSocketOwnerInTable(const std::string& table, const sockaddr_in& local,
                                              const sockaddr_in& remote) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...": addresses
    // as the hexadecimal of the address word as it lies in memory, ports in host order.
    const auto matches = [](const std::string& field, const sockaddr_in& end) {
        const size_t colon = field.find(':');
        if (colon == std::string::npos) return false;
        const unsigned long address = std::strtoul(field.substr(0, colon).c_str(), nullptr, 16);
        const unsigned long port = std::strtoul(field.c_str() + colon + 1, nullptr, 16);
        return address == end.sin_addr.s_addr && port == ntohs(end.sin_port);
    };
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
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

std::optional<uint32_t> TcpPeerOwner(int socket) {
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t ownLength = sizeof own;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || own.sin_family != AF_INET ||
        peer.sin_family != AF_INET) {
        return std::nullopt;
    }
    if (const auto owner = TcpSocketOwnerBySockDiag(peer, own)) {
        return owner;
    }
    std::ifstream file("/proc/net/tcp");
    const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return TcpSocketOwnerInTable(table, peer, own);
}

bool IsOwnUserOrRoot(uint32_t uid) {
    return uid == 0 || uid == static_cast<uint32_t>(::geteuid());
}

}  // namespace Corvanta::Platform
