// Who owns the far end of a loopback connection, from the kernel's socket tables.
#include "webui/server/local_peer.hpp"

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace webui {

namespace {

using tcp = boost::asio::ip::tcp;
namespace ip = boost::asio::ip;

// An endpoint as the tables write it: the address's 32-bit words each as the
// host reads them from memory, in upper-case hex, then ":" and the port in hex.
std::string table_text(const ip::address& address, unsigned short port) {
    std::string out;
    const auto words = [&out](const unsigned char* bytes, std::size_t count) {
        for (std::size_t n = 0; n < count; ++n) {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes + 4 * n, 4);
            char text[9];
            std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
            out += text;
        }
    };
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        words(bytes.data(), 1);
    } else {
        const auto bytes = address.to_v6().to_bytes();
        words(bytes.data(), 4);
    }
    char text[6];
    std::snprintf(text, sizeof text, ":%04X", static_cast<unsigned>(port));
    return out + text;
}

// The forms an endpoint may take in the tables: as it is, and for an
// IPv4-mapped address also as IPv4.
std::vector<std::string> forms(const tcp::endpoint& endpoint) {
    std::vector<std::string> out{table_text(endpoint.address(), endpoint.port())};
    if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped()) {
        out.push_back(table_text(ip::make_address_v4(ip::v4_mapped, endpoint.address().to_v6()), endpoint.port()));
    }
    return out;
}

#ifdef __linux__
// One exact lookup of the socket by its four-tuple through the kernel's socket
// diagnostics (what `ss` uses): no listing of every socket.
std::optional<unsigned> diag_lookup(int family, const unsigned char* peer_address, std::size_t size,
                                    unsigned short peer_port, const unsigned char* local_address,
                                    unsigned short local_port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(peer_port);
    message.request.id.idiag_dport = htons(local_port);
    std::memcpy(message.request.id.idiag_src, peer_address, size);
    std::memcpy(message.request.id.idiag_dst, local_address, size);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned> uid;
    // The kernel answers at once; a second is a guard, not a wait.
    timeval guard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) unsigned char answer[8192];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        if (n >= static_cast<ssize_t>(sizeof(nlmsghdr))) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
            if (NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
            }
        }
    }
    ::close(fd);
    return uid;
}

std::optional<unsigned> diag_owner(const tcp::endpoint& peer, const tcp::endpoint& local) {
    const auto v4 = [](const ip::address& a) {
        if (a.is_v4()) {
            return std::optional(a.to_v4());
        }
        if (a.to_v6().is_v4_mapped()) {
            return std::optional(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
        }
        return std::optional<ip::address_v4>();
    };
    const auto peer4 = v4(peer.address());
    const auto local4 = v4(local.address());
    if (peer4 && local4) {
        const auto p = peer4->to_bytes();
        const auto l = local4->to_bytes();
        if (auto uid = diag_lookup(AF_INET, p.data(), p.size(), peer.port(), l.data(), local.port())) {
            return uid;
        }
    }
    if (peer.address().is_v6() && local.address().is_v6()) {
        const auto p = peer.address().to_v6().to_bytes();
        const auto l = local.address().to_v6().to_bytes();
        return diag_lookup(AF_INET6, p.data(), p.size(), peer.port(), l.data(), local.port());
    }
    return std::nullopt;
}
#endif

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<unsigned> socket_owner_in(std::string_view table, const tcp::endpoint& peer, const tcp::endpoint& local) {
    const auto peers = forms(peer);
    const auto locals = forms(local);
    std::size_t start = 0;
    while (start < table.size()) {
        auto end = table.find('\n', start);
        if (end == std::string_view::npos) {
            end = table.size();
        }
        const std::string_view line = table.substr(start, end - start);
        start = end + 1;
        // Fields: slot, own end, far end, state, queues, timer, retransmits, uid, ...
        std::string_view fields[8];
        std::size_t count = 0;
        std::size_t at = 0;
        while (count < 8) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string_view::npos) {
                break;
            }
            const auto stop = line.find(' ', at);
            fields[count++] = line.substr(at, stop == std::string_view::npos ? line.size() - at : stop - at);
            at = stop;
        }
        if (count < 8) {
            continue;
        }
        const auto is = [](std::string_view field, const std::vector<std::string>& options) {
            for (const auto& o : options) {
                if (field == o) {
                    return true;
                }
            }
            return false;
        };
        if (!is(fields[1], peers) || !is(fields[2], locals)) {
            continue;
        }
        unsigned uid = 0;
        const auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec != std::errc() || ptr != fields[7].data() + fields[7].size()) {
            continue;
        }
        return uid;
    }
    return std::nullopt;
}

std::optional<unsigned> socket_owner(const tcp::endpoint& peer, const tcp::endpoint& local) {
#ifdef __linux__
    if (auto uid = diag_owner(peer, local)) {
        return uid;
    }
    // The tables list every socket and are no consistent snapshot while
    // sockets come and go, so they are only the fallback.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (auto uid = socket_owner_in(read_all(path), peer, local)) {
            return uid;
        }
    }
#else
    (void)peer;
    (void)local;
#endif
    return std::nullopt;
}

std::string local_user_key(unsigned uid) { return "local user " + std::to_string(uid); }

}  // namespace webui
