// The user owning the far end of a local connection, from the kernel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "webui/server/local_peer.hpp"

namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// Two rows as /proc/net/tcp and /proc/net/tcp6 write them on a little-endian
// machine: the client 127.0.0.2:40000 of the server 127.0.0.1:8080, owned by
// user 1000, and the server's own end of it, owned by 0.
constexpr std::string_view k_tcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 0200007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 11 1 0\n"
    "   1: 0200007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 12 1 0\n";
constexpr std::string_view k_tcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000   105        0 13 1 0\n";

struct TableCase {
    std::string name;
    std::string_view table;
    std::string peer;
    unsigned short peer_port;
    std::string local;
    std::optional<unsigned> owner;
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class SocketTable : public testing::TestWithParam<TableCase> {};

TEST_P(SocketTable, GivesTheOwnerOfTheClientsEnd) {
    const auto& c = GetParam();
    EXPECT_EQ(webui::socket_owner_in(c.table, tcp::endpoint(ip::make_address(c.peer), c.peer_port),
                                     tcp::endpoint(ip::make_address(c.local), 8080)),
              c.owner);
}

INSTANTIATE_TEST_SUITE_P(Table, SocketTable,
                         testing::Values(TableCase{"ipv4_client", k_tcp, "127.0.0.2", 40000, "127.0.0.1", 1000u},
                                         TableCase{"mapped_client_in_the_ipv4_table", k_tcp, "::ffff:127.0.0.2", 40000,
                                                   "::ffff:127.0.0.1", 1000u},
                                         TableCase{"other_port", k_tcp, "127.0.0.2", 40001, "127.0.0.1", std::nullopt},
                                         TableCase{"server_end_is_not_the_client", k_tcp, "127.0.0.1", 8080,
                                                   "127.0.0.2", std::nullopt},
                                         TableCase{"ipv6_client", k_tcp6, "::1", 40001, "::1", 105u},
                                         TableCase{"empty_table", "", "127.0.0.2", 40000, "127.0.0.1", std::nullopt}),
                         [](const auto& tc) { return tc.param.name; });

// A listening socket on loopback and the endpoints of one accepted connection.
struct Accepted {
    int listener = -1;
    int server = -1;
    tcp::endpoint peer;
    tcp::endpoint local;
};

Accepted listen_once() {
    Accepted a;
    a.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(a.listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(a.listener, 4), 0);
    EXPECT_EQ(::getsockname(a.listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
    return a;
}

void take(Accepted& a) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    a.server = ::accept(a.listener, reinterpret_cast<sockaddr*>(&peer), &size);
    ASSERT_GE(a.server, 0);
    sockaddr_in local{};
    size = sizeof local;
    ::getsockname(a.server, reinterpret_cast<sockaddr*>(&local), &size);
    a.peer = tcp::endpoint(ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port));
    a.local = tcp::endpoint(ip::address_v4(ntohl(local.sin_addr.s_addr)), ntohs(local.sin_port));
}

TEST(SocketOwner, ALocalConnectionIsOwnedByTheUserThatOpenedIt) {
    Accepted a = listen_once();
    sockaddr_in to{};
    socklen_t size = sizeof to;
    ::getsockname(a.listener, reinterpret_cast<sockaddr*>(&to), &size);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    take(a);
    EXPECT_EQ(webui::socket_owner(a.peer, a.local), ::geteuid());
    ::close(client);
    ::close(a.server);
    ::close(a.listener);
}

// Another user's program (a child that gave up root) is another owner.
TEST(SocketOwner, AnotherUsersConnectionIsOwnedByThatUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a program as another user";
    }
    Accepted a = listen_once();
    sockaddr_in to{};
    socklen_t size = sizeof to;
    ::getsockname(a.listener, reinterpret_cast<sockaddr*>(&to), &size);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls here: the parent has threads.
        char done = 0;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::_exit(3);
        }
        (void)::read(ready[0], &done, 1);  // until the parent has looked
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    take(a);
    EXPECT_EQ(webui::socket_owner(a.peer, a.local), 65534u);
    (void)::write(ready[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(a.server);
    ::close(a.listener);
}

}  // namespace
